// The read-back engines as the journaled master writes and the reconciliation passes ask for
// them: one place turns an engine's result into the record or verdict each of them reads, so
// the bridge hands them the real engines rather than each carrying its own adapter.
#pragma once

#include <memory>

#include "tally_agent/bridge/master_write_ports.hpp"
#include "tally_agent/bridge/reconciliation.hpp"

namespace tally_agent {

class TallyClient;

// A master read-back port on the Tally client, for the journaled master writes.
std::shared_ptr<MasterReadbackPort> make_master_readback_port(std::shared_ptr<TallyClient> tally);

// The reconciliation passes' voucher and master read-backs on the Tally client.
VoucherReadbackSource voucher_readback_source(std::shared_ptr<TallyClient> tally);
MasterReadbackSource master_readback_source(std::shared_ptr<TallyClient> tally);

}  // namespace tally_agent
