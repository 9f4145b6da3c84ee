// Voucher parser throughput and memory on a generated full voucher export, beside pugixml's
// fastest parse of the same bytes (parse_minimal with embedded character data); the wire's
// UTF-16 decode of the same export, the node count and the slim answer path on the same
// vouchers. Size: --vouchers=N (default 10000, about 15 KB each in the full export).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <initializer_list>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "tally_agent/common/utf8.hpp"
#include "tally_agent/tally/tally_wire.hpp"
#include "tally_agent/tally/vouchers/slim_report.hpp"
#include "tally_agent/tally/vouchers/voucher_node_count.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace {

// Counting allocator: every heap byte of the process (operator new and pugixml's pages)
// passes here, so a parse's peak working memory can be measured against the answer size.
std::atomic<std::size_t> g_current{0};
// Highest value g_current has reached since the last reset; BM_ParseVouchers sets it back to the
// current use before its measured parse.
std::atomic<std::size_t> g_peak{0};
// Room before each block for its size. Sixteen bytes rather than the eight a size_t needs on a
// 64-bit platform, so that the pointer handed out keeps malloc's 16-byte alignment.
constexpr std::size_t kHeader = 16;

// Asks malloc for the size plus the header and returns the address behind the header. For 100
// bytes it takes 116, counts 100 and returns block + 16. A failed malloc gives null and leaves the
// counters alone.
void* counted_alloc(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  // fetch_add returns the value before the addition, so the size is added once more to get the use
  // including this block.
  const std::size_t now = g_current.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange loads the current peak into `peak`, so the loop tries again only while this
  // thread's figure is still the higher one. A peak raised further by another thread is never
  // lowered.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + kHeader;
}

// Takes only pointers that counted_alloc returned: it steps back over the header to find the size
// and the address malloc gave. Null is ignored, as delete requires.
void counted_free(void* p) {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_current.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

// Replaces the global operator for the whole program, so the parser's strings and vectors are
// counted as well. counted_alloc reports failure with null, which has to become bad_alloc here
// because callers of new do not check for null.
void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The sized forms drop the size they are given, because the header already holds it.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// Read when export_text and slim_text are first called and fixed in their cached texts from then
// on, so it must have its final value before either runs.
std::size_t g_voucher_count = 10000;

// Appends one indented line made of `pieces`, ended by CRLF.
void put(std::string& out, int indent, std::initializer_list<std::string_view> pieces) {
  // One blank per level, as the indent is a count of blanks.
  out.append(static_cast<std::size_t>(indent), ' ');
  for (const auto piece : pieces) out.append(piece);
  out.append("\r\n");
}

// The value is written as it is, without escaping, so callers pass markup characters already as
// entities, such as "Sharma &amp; Sons".
void el(std::string& out, int indent, std::string_view tag, std::string_view value) {
  put(out, indent, {"<", tag, ">", value, "</", tag, ">"});
}

// The elements hold seven blanks rather than nothing, so a parser meets whitespace text in each of
// them.
void empty_lists(std::string& out, int indent, std::initializer_list<std::string_view> tags) {
  for (const auto tag : tags) put(out, indent, {"<", tag, ">       </", tag, ">"});
}

void flags(std::string& out, int indent, std::initializer_list<std::string_view> tags) {
  for (const auto tag : tags) el(out, indent, tag, "No");
}

// Two decimals, a minus sign in front and no grouping: 1500 gives "1500.00" and -5841 gives
// "-5841.00". The slim report's amounts have another form and are written out by hand there.
std::string money(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// One voucher as Tally's full export writes it: every field of the voucher and of each
// line, most of them empty or No, indented, with CRLF line ends.
void append_voucher(std::string& out, std::size_t n) {
  // The ids count up from different bases, so the GUID, number, ALTERID and MASTERID of a voucher
  // all differ from each other and from those of the other vouchers. Voucher 0 gets 1000, 5000 and
  // 800, and a GUID ending in 100000.
  const std::string id = std::to_string(1000 + n);
  const std::string guid = std::string("6f8a2c1e-93b4-4d7a-a1f0-5c2e8b7d9e31-").append(std::to_string(100000 + n));
  // Months run from 01 to 12 and start over: n = 8 gives "09", n = 9 needs no zero and gives "10",
  // n = 12 is "01" again. The day is the 15th throughout, which exists in every month.
  const std::string month = std::string(n % 12 < 9 ? "0" : "").append(std::to_string(n % 12 + 1));
  const std::string alter_id = std::to_string(5000 + n);
  const std::string master_id = std::to_string(800 + n);
  // The pieces are views, and put copies them before it returns; temporaries such as a to_string
  // result live until the end of the call, so they may be passed directly.
  put(out, 4, {"<VOUCHER REMOTEID=\"", guid, "\" VCHKEY=\"", guid, ":00000008\" VCHTYPE=\"Sales\" ACTION=\"Create\" ",
               "OBJVIEW=\"Invoice Voucher View\">"});
  put(out, 5, {"<OLDAUDITENTRYIDS.LIST TYPE=\"Number\">"});
  el(out, 6, "OLDAUDITENTRYIDS", "-1");
  put(out, 5, {"</OLDAUDITENTRYIDS.LIST>"});
  put(out, 5, {"<DATE>2025", month, "15</DATE>"});
  el(out, 5, "GUID", guid);
  el(out, 5, "STATENAME", "Maharashtra");
  put(out, 5, {"<NARRATION>Being goods sold to Sharma &amp; Sons vide invoice ", id, "</NARRATION>"});
  el(out, 5, "COUNTRYOFRESIDENCE", "India");
  el(out, 5, "PARTYGSTIN", "27AAACS1234F1Z5");
  el(out, 5, "PLACEOFSUPPLY", "Maharashtra");
  el(out, 5, "PARTYNAME", "Sharma &amp; Sons");
  el(out, 5, "VOUCHERTYPENAME", "Sales");
  put(out, 5, {"<REFERENCE>INV/25-26/", id, "</REFERENCE>"});
  el(out, 5, "VOUCHERNUMBER", id);
  el(out, 5, "PARTYLEDGERNAME", "Sharma &amp; Sons");
  el(out, 5, "BASICBASEPARTYNAME", "Sharma &amp; Sons");
  el(out, 5, "PERSISTEDVIEW", "Invoice Voucher View");
  flags(out, 5, {"ISCANCELLED", "ISOPTIONAL", "ISDELETED", "ISINVOICE", "ISPOSTDATED", "ISEXCISEVOUCHER",
                 "ISVATOVERRIDDEN", "ISGSTOVERRIDDEN", "HASCASHFLOW", "ISDELETEDRETAINED", "ISONHOLD", "ISVOID"});
  // The blank before the number is part of the element's text, here as in MASTERID and the
  // quantities below, so a reader has to strip it before it converts the value.
  put(out, 5, {"<ALTERID> ", alter_id, "</ALTERID>"});
  put(out, 5, {"<MASTERID> ", master_id, "</MASTERID>"});
  el(out, 5, "VOUCHERKEY", "186959616000008");
  empty_lists(out, 5, {"EWAYBILLDETAILS.LIST", "EXCLUDEDTAXATIONS.LIST", "OLDAUDITENTRIES.LIST",
                       "ACCOUNTAUDITENTRIES.LIST", "AUDITENTRIES.LIST", "DUTYHEADDETAILS.LIST", "GSTADVADJDETAILS.LIST",
                       "INVOICEDELNOTES.LIST", "INVOICEORDERLIST.LIST", "INVOICEINDENTLIST.LIST"});
  // The UDF prefix is not declared anywhere in the export, so a namespace-aware parser would
  // refuse it; here it has to pass as part of a plain tag name.
  put(out, 5, {"<UDF:VATDEALERNATURE.LIST DESC=\"`VATDealerNature`\" ISLIST=\"YES\" TYPE=\"String\" INDEX=\"10031\">"});
  put(out, 6, {"<UDF:VATDEALERNATURE DESC=\"`VATDealerNature`\">Regular</UDF:VATDEALERNATURE>"});
  put(out, 5, {"</UDF:VATDEALERNATURE.LIST>"});
  double stock_total = 0;
  for (int item = 0; item < 3; ++item) {
    // Quantities stay between 10 and 99. Voucher 0 has 10, 11 and 12 pairs at 150.00, which makes
    // 1500.00, 1650.00 and 1800.00 and a stock total of 4950.00.
    const std::string qty = std::to_string(10 + (n + static_cast<std::size_t>(item)) % 90);
    const double amount = std::stod(qty) * 150.0;
    const std::string value = money(amount);
    stock_total += amount;
    put(out, 5, {"<INVENTORYENTRIES.LIST>"});
    // A reference to the control character U+0004, which XML 1.0 does not allow even in this form.
    // A strictly conforming parser would reject the whole export because of it.
    put(out, 6, {"<STOCKITEMNAME>&#4; Shoes Model ", std::to_string(item + 1), "</STOCKITEMNAME>"});
    flags(out, 6, {"ISDEEMEDPOSITIVE", "ISGSTASSESSABLEVALUEOVERRIDDEN", "STRDISGSTAPPLICABLE", "CONTENTNEGISPOS",
                   "ISLASTDEEMEDPOSITIVE", "ISAUTONEGATE", "ISCUSTOMSCLEARANCE", "ISTRACKCOMPONENT"});
    el(out, 6, "RATE", "150.00/Pair");
    el(out, 6, "AMOUNT", value);
    put(out, 6, {"<ACTUALQTY> ", qty, " Pair</ACTUALQTY>"});
    put(out, 6, {"<BILLEDQTY> ", qty, " Pair</BILLEDQTY>"});
    put(out, 6, {"<BATCHALLOCATIONS.LIST>"});
    el(out, 7, "GODOWNNAME", "&#4; Main Location");
    el(out, 7, "BATCHNAME", "&#4; Primary Batch");
    // The item, its single batch and its single accounting allocation carry the same amount, so
    // each level adds up to the one above.
    el(out, 7, "AMOUNT", value);
    put(out, 7, {"<ACTUALQTY> ", qty, " Pair</ACTUALQTY>"});
    put(out, 7, {"<BILLEDQTY> ", qty, " Pair</BILLEDQTY>"});
    empty_lists(out, 7, {"ADDITIONALDETAILS.LIST", "VOUCHERCOMPONENTLIST.LIST"});
    put(out, 6, {"</BATCHALLOCATIONS.LIST>"});
    put(out, 6, {"<ACCOUNTINGALLOCATIONS.LIST>"});
    el(out, 7, "LEDGERNAME", "Sales GST 18%");
    el(out, 7, "GSTCLASS", "&#4; Not Applicable");
    flags(out, 7, {"ISDEEMEDPOSITIVE", "LEDGERFROMITEM", "REMOVEZEROENTRIES", "ISPARTYLEDGER", "ISLASTDEEMEDPOSITIVE"});
    el(out, 7, "AMOUNT", value);
    empty_lists(out, 7, {"SERVICETAXDETAILS.LIST", "BANKALLOCATIONS.LIST", "BILLALLOCATIONS.LIST",
                         "INTERESTCOLLECTION.LIST", "OLDAUDITENTRIES.LIST", "ACCOUNTAUDITENTRIES.LIST",
                         "AUDITENTRIES.LIST", "INPUTCRALLOCS.LIST", "DUTYHEADDETAILS.LIST", "RATEDETAILS.LIST"});
    put(out, 6, {"</ACCOUNTINGALLOCATIONS.LIST>"});
    empty_lists(out, 6, {"DUTYHEADDETAILS.LIST", "TAXOBJECTALLOCATIONS.LIST", "REFVOUCHERDETAILS.LIST",
                         "EXPENSEALLOCATIONS.LIST"});
    put(out, 5, {"</INVENTORYENTRIES.LIST>"});
  }
  // The party's negative line balances the other three. For voucher 0 the tax is 891.00, so the
  // lines are -5841.00, 4950.00, 445.50 and 445.50, with sum zero. The stock total is a multiple
  // of 150 and half the tax therefore one of 13.50, so printing two decimals loses nothing.
  const double tax = stock_total * 0.18;
  const struct {
    const char* name;
    double amount;
    bool party;
  } ledgers[] = {{"Sharma &amp; Sons", -(stock_total + tax), true},
                 {"Sales GST 18%", stock_total, false},
                 {"Output CGST 9%", tax / 2, false},
                 {"Output SGST 9%", tax / 2, false}};
  for (const auto& ledger : ledgers) {
    const std::string amount = money(ledger.amount);
    put(out, 5, {"<ALLLEDGERENTRIES.LIST>"});
    put(out, 6, {"<OLDAUDITENTRYIDS.LIST TYPE=\"Number\">"});
    el(out, 7, "OLDAUDITENTRYIDS", "-1");
    put(out, 6, {"</OLDAUDITENTRYIDS.LIST>"});
    el(out, 6, "LEDGERNAME", ledger.name);
    el(out, 6, "GSTCLASS", "&#4; Not Applicable");
    // The party line alone says Yes, here and in ISPARTYLEDGER, and it is also the one with the
    // negative amount.
    el(out, 6, "ISDEEMEDPOSITIVE", ledger.party ? "Yes" : "No");
    flags(out, 6, {"LEDGERFROMITEM", "REMOVEZEROENTRIES", "ISLASTDEEMEDPOSITIVE", "ISCAPVATTAXALTERED"});
    el(out, 6, "ISPARTYLEDGER", ledger.party ? "Yes" : "No");
    el(out, 6, "AMOUNT", amount);
    el(out, 6, "VATEXPAMOUNT", amount);
    // Only the party line names a bill, and that bill repeats the voucher's reference and the
    // line's full amount. The other lines have no BILLALLOCATIONS.LIST at all, not even an empty
    // one.
    if (ledger.party) {
      put(out, 6, {"<BILLALLOCATIONS.LIST>"});
      put(out, 7, {"<NAME>INV/25-26/", id, "</NAME>"});
      el(out, 7, "BILLTYPE", "New Ref");
      el(out, 7, "TDSDEDUCTEEISSPECIALRATE", "No");
      el(out, 7, "AMOUNT", amount);
      empty_lists(out, 7, {"INTERESTCOLLECTION.LIST", "STBILLCATEGORIES.LIST"});
      put(out, 6, {"</BILLALLOCATIONS.LIST>"});
    }
    empty_lists(out, 6, {"SERVICETAXDETAILS.LIST", "BANKALLOCATIONS.LIST", "INTERESTCOLLECTION.LIST",
                         "OLDAUDITENTRIES.LIST", "ACCOUNTAUDITENTRIES.LIST", "AUDITENTRIES.LIST", "INPUTCRALLOCS.LIST",
                         "DUTYHEADDETAILS.LIST", "RATEDETAILS.LIST", "SUMMARYALLOCS.LIST", "TAXBILLALLOCATIONS.LIST",
                         "TAXOBJECTALLOCATIONS.LIST"});
    put(out, 5, {"</ALLLEDGERENTRIES.LIST>"});
  }
  empty_lists(out, 5, {"PAYROLLMODEOFPAYMENT.LIST", "ATTDRECORDS.LIST", "GSTEWAYCONSIGNORADDRESS.LIST",
                       "GSTEWAYCONSIGNEEADDRESS.LIST", "TEMPGSTRATEDETAILS.LIST"});
  put(out, 4, {"</VOUCHER>"});
}

// Built on the first call and kept until the program ends, so the returned reference and the views
// into it stay valid. All benchmarks of the full export thus read the same bytes.
const std::string& export_text() {
  static const std::string text = [] {
    std::string out;
    // Reserves somewhat more than the roughly 15 KB a voucher takes, about 160 MB for 10,000
    // vouchers, so that the string does not copy itself while it grows.
    out.reserve(g_voucher_count * 16000 + 1024);
    out += "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n <BODY>\r\n"
           "  <DESC>\r\n   <CMPINFO>\r\n    <COMPANY>0</COMPANY>\r\n    <VOUCHER>";
    // This VOUCHER element holds a count and is no voucher. A parser that took it for one would
    // return one voucher too many and fail the check in BM_ParseVouchers.
    out += std::to_string(g_voucher_count);
    out += "</VOUCHER>\r\n   </CMPINFO>\r\n  </DESC>\r\n  <DATA>\r\n   <COLLECTION>\r\n";
    for (std::size_t n = 0; n < g_voucher_count; ++n) append_voucher(out, n);
    out += "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
    return out;
  }();
  return text;
}

// The same vouchers as the slim report prints them: only the parser's fields, amounts in
// report form ("(-)1,18,590.00").
const std::string& slim_text() {
  // Cached like the full export and for the same voucher count, which BM_SlimAnswer compares with
  // the parser's result.
  static const std::string text = [] {
    std::string out = "<ENVELOPE>\r\n";
    for (std::size_t n = 0; n < g_voucher_count; ++n) {
      const std::string id = std::to_string(1000 + n);
      put(out, 1, {"<VOUCHER>"});
      put(out, 2, {"<GUID>6f8a2c1e-93b4-4d7a-a1f0-5c2e8b7d9e31-", std::to_string(100000 + n), "</GUID>"});
      // Several elements share a line here, unlike in the full export, so nothing may depend on
      // one element per line. The date is the same for every voucher.
      put(out, 2, {"<MASTERID>", std::to_string(800 + n), "</MASTERID><ALTERID>", std::to_string(5000 + n),
                   "</ALTERID><DATE>20250415</DATE>"});
      put(out, 2, {"<VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><VOUCHERNUMBER>", id, "</VOUCHERNUMBER>"});
      put(out, 2, {"<REFERENCE>INV/25-26/", id, "</REFERENCE><PARTYLEDGERNAME>Sharma &amp; Sons</PARTYLEDGERNAME>"});
      put(out, 2, {"<NARRATION>Being goods sold</NARRATION><ISCANCELLED>No</ISCANCELLED><ISOPTIONAL>No</ISOPTIONAL>"
                   "<ISDELETED>No</ISDELETED>"});
      // The amounts are fixed and balance: 1,18,000.00 against 1,00,000.00 and twice 9,000.00. The
      // grouping is the Indian one, three digits and then pairs, and the minus is written as
      // "(-)", so the parser has to handle both.
      const char* lines[][2] = {{"Sharma &amp; Sons", "(-)1,18,000.00"}, {"Sales GST 18%", "1,00,000.00"},
                                {"Output CGST 9%", "9,000.00"}, {"Output SGST 9%", "9,000.00"}};
      for (const auto& line : lines) {
        put(out, 2, {"<ALLLEDGERENTRIES.LIST><LEDGERNAME>", line[0], "</LEDGERNAME><AMOUNT>", line[1],
                     "</AMOUNT><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><ISPARTYLEDGER>No</ISPARTYLEDGER>"
                     "</ALLLEDGERENTRIES.LIST>"});
      }
      put(out, 2, {"<INVENTORYENTRIES.LIST><STOCKITEMNAME>Shoes</STOCKITEMNAME><RATE>1,000.00/Pair</RATE>"
                   "<AMOUNT>1,00,000.00</AMOUNT><ACTUALQTY>100 Pair</ACTUALQTY><BILLEDQTY>100 Pair</BILLEDQTY>"
                   "</INVENTORYENTRIES.LIST>"});
      put(out, 1, {"</VOUCHER>"});
    }
    out += "</ENVELOPE>\r\n";
    return out;
  }();
  return text;
}

// For benchmarks that read the full export once per iteration: the bytes are always those of
// export_text. kIsIterationInvariantRate multiplies by the iterations and divides by the time, so
// 10,000 vouchers in 20 iterations over 2 s give 100,000 per second.
void set_rates(benchmark::State& state, std::size_t vouchers) {
  const auto bytes = static_cast<double>(export_text().size());
  state.counters["vouchers_per_s"] =
      benchmark::Counter(static_cast<double>(vouchers), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// pugixml's fastest parse: no escapes, no end-of-line or attribute conversion, an element's
// text kept in the element. The baseline the voucher parser is measured against.
constexpr unsigned kPugixmlFastest = pugi::parse_minimal | pugi::parse_embed_pcdata;

void BM_PugixmlMinimalParse(benchmark::State& state) {
  const std::string& text = export_text();
  for (auto _ : state) {
    // The document lives inside the loop, so each iteration also pays for allocating and releasing
    // its pages. BM_ParseVouchers frees its result inside the loop in the same way.
    pugi::xml_document doc;
    // load_buffer parses a copy of its own and leaves the shared text unchanged for the next
    // iteration. Naming the encoding spares it the detection.
    const auto result = doc.load_buffer(text.data(), text.size(), kPugixmlFastest, pugi::encoding_utf8);
    benchmark::DoNotOptimize(result.status);
  }
  set_rates(state, g_voucher_count);
}

// The export as Tally sends it when it answers in UTF-16: little-endian with its mark.
const std::string& utf16_export() {
  static const std::string bytes = [] {
    const std::string& text = export_text();
    std::string out = "\xFF\xFE";
    // The export is pure ASCII, its control characters being written as references, so every byte
    // becomes two and the mark adds two more: the reserved size is exact.
    out.reserve(text.size() * 2 + 2);
    // The loop has no step of its own, because next_code_point moves `i` past the character it
    // reads.
    for (std::size_t i = 0; i < text.size();) {
      const char32_t cp = tally_agent::next_code_point(text, i);
      // Writes the low byte first, as the mark announces: "A" (0x41) becomes 41 00.
      const auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
      };
      if (cp < 0x10000) {
        unit(cp);
      } else {
        // Above U+FFFF a character takes a surrogate pair, ten bits in each half. U+1F600 leaves
        // 0xF600 after the subtraction, which gives 0xD83D and 0xDE00.
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
    }
    return out;
  }();
  return bytes;
}

// The wire's decode of a UTF-16 answer into the UTF-8 text the parser reads (target: at
// least 1 GB/s of answer bytes).
void BM_DecodeUtf16Answer(benchmark::State& state) {
  const std::string& bytes = utf16_export();
  std::size_t decoded = 0;
  for (auto _ : state) {
    const std::string text = tally_agent::decode_tally_response(bytes);
    decoded = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Equal length shows that the mark is gone and no character was dropped or widened; the content
  // itself is not compared. The check stands after the loop, so it costs no measured time.
  if (decoded != export_text().size()) state.SkipWithError("decode changed the text");
  state.counters["GB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes.size()) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["answer_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

// Seconds of one run of `run`, on the wall clock.
template <typename F>
double timed(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseVouchers(benchmark::State& state) {
  const std::string& text = export_text();
  std::size_t parsed = 0;
  for (auto _ : state) {
    const auto result = tally_agent::vouchers::parse_vouchers_xml(text, "Shree Traders");
    parsed = result.vouchers.size();
    benchmark::DoNotOptimize(parsed);
  }
  // Checked before any figure is set, against the count the export was built for.
  if (parsed != g_voucher_count) state.SkipWithError("parser lost vouchers");
  set_rates(state, g_voucher_count);
  // One more parse, measured: the heap's peak above what was in use before it.
  const std::size_t before = g_current.load();
  // Starting the peak at the present use leaves the export text and other live blocks out of the
  // difference below. With 160 MB in use and a peak of 200 MB, the parse counts for 40 MB.
  g_peak.store(before);
  {
    // The result is destroyed at the end of the block, but the peak keeps what the parse needed at
    // its highest point, working memory and result together.
    const auto result = tally_agent::vouchers::parse_vouchers_xml(text, "Shree Traders");
    benchmark::DoNotOptimize(result.vouchers.data());
  }
  const double peak = static_cast<double>(g_peak.load() - before);
  state.counters["answer_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_x_answer"] = peak / static_cast<double>(text.size());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is the maximum of the whole process since its start, with the
  // export text and all earlier benchmarks in it, so it says less about one parse than peak_MB
  // does.
  state.counters["maxrss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // The full parse's speed as a share of pugixml's fastest parse of the same bytes (target: at
  // least 0.5), measured side by side: the two alternate, and the best of nine runs of each
  // counts, so a burst of load on the machine weighs on neither.
  double fastest_s = 1e300, full_s = 1e300;
  // These rounds and the memory parse lie outside the state loop, so they do not touch the
  // benchmark's own time. The library may call the function several times to settle on an
  // iteration count, and they are repeated with each call.
  for (int round = 0; round < 9; ++round) {
    fastest_s = std::min(fastest_s, timed([&] {
      pugi::xml_document doc;
      benchmark::DoNotOptimize(doc.load_buffer(text.data(), text.size(), kPugixmlFastest, pugi::encoding_utf8).status);
    }));
    full_s = std::min(full_s, timed([&] {
      benchmark::DoNotOptimize(tally_agent::vouchers::parse_vouchers_xml(text, "Shree Traders").vouchers.size());
    }));
  }
  // Time of the baseline divided by time of the full parse, so higher is better: 0.2 s against 0.4
  // s gives 0.5, exactly the target.
  state.counters["speed_vs_pugixml_minimal"] = fastest_s / full_s;
}

void BM_CountVoucherNodes(benchmark::State& state) {
  const std::string& text = export_text();
  for (auto _ : state) benchmark::DoNotOptimize(tally_agent::vouchers::count_actual_voucher_nodes(text));
  set_rates(state, g_voucher_count);
}

// What a slim window read costs once Tally has answered: normalise, parse, check.
void BM_SlimAnswer(benchmark::State& state) {
  const std::string& text = slim_text();
  for (auto _ : state) {
    // Normalising stays inside the loop because each answer needs it, and both the parser and the
    // check work on its result rather than on the raw text.
    const std::string normalized = tally_agent::vouchers::normalize(text);
    const auto parsed = tally_agent::vouchers::parse_vouchers_xml(normalized, "Shree Traders");
    const auto reasons = tally_agent::vouchers::problems(normalized, &parsed.vouchers);
    // A reported problem or a wrong number of vouchers fails the run, so a fast figure cannot come
    // from an answer that was refused or read only in part.
    if (!reasons.empty() || parsed.vouchers.size() != g_voucher_count) state.SkipWithError("slim answer rejected");
    benchmark::DoNotOptimize(parsed.vouchers.data());
  }
  // Sets its rates itself, because set_rates would count the bytes of the much larger full export.
  state.counters["vouchers_per_s"] =
      benchmark::Counter(static_cast<double>(g_voucher_count), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(text.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// MinTime makes the library raise the iteration count until a run lasts at least that many
// seconds, which suits texts whose size depends on --vouchers.
BENCHMARK(BM_PugixmlMinimalParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeUtf16Answer)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ParseVouchers)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CountVoucherNodes)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SlimAnswer)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

// The order matters. pugixml's memory functions are set before it allocates its first page, since
// a page must be freed by the partner of the function that allocated it. The voucher count is read
// before export_text is called for the first time.
int main(int argc, char** argv) {
  // pugixml's pages go through the counting allocator too.
  pugi::set_memory_management_functions(counted_alloc, counted_free);
  // Moves the arguments to keep to the front of argv, starting behind the program name, so that
  // the benchmark library sees only its own options. With "--vouchers=500" first and a filter
  // second, the filter moves to place 1 and argc becomes 2.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    // The prefix is 11 characters long, so the number starts at offset 11. Text without leading
    // digits gives 0, and if the option appears twice the last one counts.
    if (std::strncmp(argv[i], "--vouchers=", 11) == 0) g_voucher_count = std::strtoull(argv[i] + 11, nullptr, 10);
    else argv[kept++] = argv[i];
  }
  argc = kept;
  // Printing the size also builds the export here, before the first benchmark starts.
  std::printf("export: %zu vouchers, %.1f MB\n", g_voucher_count, static_cast<double>(export_text().size()) / 1e6);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
