// STUN responses come straight from the network: parsing and every decoder must never crash or
// read outside the datagram, and a parsed message must write out and parse back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/nat/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto msg = libvell::StunMessage::deserialize(data, size);
    if (msg.has_value() != (libvell::StunMessage::is_stun_message(data, size) &&
                            size >= 20 + size_t(data[2] << 8 | data[3])))
        std::abort();
    if (!msg) return 0;
    (void)msg->get_class();
    (void)msg->get_method();
    (void)msg->get_xor_mapped_address();
    (void)msg->get_mapped_address();
    (void)msg->get_xor_relayed_address();
    (void)msg->get_xor_peer_address();
    (void)msg->get_error();
    (void)msg->get_lifetime();
    (void)msg->get_data();
    (void)msg->get_realm();
    (void)msg->get_nonce();
    auto again = libvell::StunMessage::deserialize(msg->serialize());
    if (!again || again->type != msg->type || again->transaction_id != msg->transaction_id ||
        again->attributes.size() != msg->attributes.size())
        std::abort();
    for (size_t i = 0; i < msg->attributes.size(); ++i)
        if (again->attributes[i].type != msg->attributes[i].type ||
            again->attributes[i].value != msg->attributes[i].value)
            std::abort();
    return 0;
}
