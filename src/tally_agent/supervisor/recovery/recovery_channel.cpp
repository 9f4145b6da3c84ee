#include "tally_agent/supervisor/recovery/recovery_channel.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent::recovery {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::optional<std::string> raw_public(EVP_PKEY* key) {
  std::string out(ED25519_KEY_BYTES, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != ED25519_KEY_BYTES) {
    return std::nullopt;
  }
  return out;
}

// Walks the value without recursion; true when some number in it is NaN or infinite.
template <typename J>
bool holds_non_finite(const J& root) {
  std::vector<const J*> todo{&root};
  while (!todo.empty()) {
    const J* v = todo.back();
    todo.pop_back();
    if (v->is_number_float() && !std::isfinite(v->template get<double>())) return true;
    if (v->is_structured()) {
      for (const auto& item : *v) todo.push_back(&item);
    }
  }
  return false;
}

template <typename J>
std::optional<std::string> canonical_of(const J& value) {
  if (holds_non_finite(value)) return std::nullopt;
  return json_text::canonical(value);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

struct Ed25519Signer::Key {
  PkeyPtr pkey;
};
struct Ed25519Verifier::Key {
  PkeyPtr pkey;
};

std::string CanonicalRequest::serialize() const {
  std::string out;
  out.reserve(160 + path.size() + device_id.size());
  const auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  line(ascii_upper(trim_text(method)));
  line(normalize_path(path));
  line(trim_text(timestamp));
  line(trim_text(nonce));
  line(std::to_string(sequence));
  line(trim_text(device_id));
  line(trim_text(installation_id));
  line(ascii_lower(trim_text(body_sha256)));
  return out;
}

std::string normalize_path(std::string_view path) {
  std::string out = trim_text(path);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

std::string sha256_hex(std::string_view bytes) { return tally_agent::sha256_hex(bytes); }

std::string body_sha256(const std::optional<std::string>& body) { return sha256_hex(body ? *body : std::string()); }

std::optional<std::string> canonical_json_bytes(const nlohmann::json& value) { return canonical_of(value); }
std::optional<std::string> canonical_json_bytes(const nlohmann::ordered_json& value) { return canonical_of(value); }

std::optional<std::string> hash_json_body(const nlohmann::json& value) {
  auto bytes = canonical_json_bytes(value);
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes);
}

std::optional<std::string> hash_json_body(const nlohmann::ordered_json& value) {
  auto bytes = canonical_json_bytes(value);
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int s[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        s[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      s[k] = sextet(c);
      if (s[k] < 0) return std::nullopt;
    }
    const unsigned v = (static_cast<unsigned>(s[0]) << 18) | (static_cast<unsigned>(s[1]) << 12) |
                       (static_cast<unsigned>(s[2]) << 6) | static_cast<unsigned>(s[3]);
    // Bits that padding leaves over must be zero, so every byte string has one text.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

std::string utc_isoformat(double epoch_seconds) {
  double whole = std::floor(epoch_seconds);
  long long micros = std::llround((epoch_seconds - whole) * 1e6);
  if (micros >= 1'000'000) {
    whole += 1;
    micros -= 1'000'000;
  }
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", micros);
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::optional<Ed25519KeyPair> generate_ed25519_keypair() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return std::nullopt;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1 || raw == nullptr) return std::nullopt;
  PkeyPtr key(raw);
  Ed25519KeyPair pair;
  pair.private_key.assign(ED25519_KEY_BYTES, '\0');
  std::size_t len = ED25519_KEY_BYTES;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(pair.private_key.data()), &len) != 1 ||
      len != ED25519_KEY_BYTES) {
    return std::nullopt;
  }
  auto pub = raw_public(key.get());
  if (!pub) return std::nullopt;
  pair.public_key = std::move(*pub);
  return pair;
}

std::optional<Ed25519Signer> Ed25519Signer::create(std::string_view raw_private_key) {
  if (raw_private_key.size() != ED25519_KEY_BYTES) return std::nullopt;
  PkeyPtr pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw_private_key), raw_private_key.size()));
  if (!pkey) return std::nullopt;
  auto pub = raw_public(pkey.get());
  if (!pub) return std::nullopt;
  auto key = std::make_shared<Key>();
  key->pkey = std::move(pkey);
  return Ed25519Signer(std::move(key), std::move(*pub));
}

std::optional<std::string> Ed25519Signer::sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1) return std::nullopt;
  std::string signature(ED25519_SIGNATURE_BYTES, '\0');
  std::size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytes_of(message),
                     message.size()) != 1 ||
      len != ED25519_SIGNATURE_BYTES) {
    return std::nullopt;
  }
  return signature;
}

std::optional<Ed25519Verifier> Ed25519Verifier::create(std::string_view raw_public_key) {
  if (raw_public_key.size() != ED25519_KEY_BYTES) return std::nullopt;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw_public_key), raw_public_key.size()));
  if (!pkey) return std::nullopt;
  auto key = std::make_shared<Key>();
  key->pkey = std::move(pkey);
  return Ed25519Verifier(std::move(key));
}

bool Ed25519Verifier::verify(std::string_view message, std::string_view signature) const noexcept {
  if (signature.size() != ED25519_SIGNATURE_BYTES || !key_) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
}

}  // namespace tally_agent::recovery
