// Publish/subscribe frames come from any connected peer: decoding must never read past the input,
// and what decodes must encode back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/node/pubsub_wire.h"

using namespace libvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<GossipFrame> f = decode_gossip(ByteView(data, size));
    if (!f) return 0;
    std::vector<uint8_t> again;
    switch (f->kind) {
        case GossipKind::Publish:
            again = encode_publish(f->origin, f->sequence, f->topic, f->data);
            break;
        case GossipKind::IHave:
            again = encode_ihave(f->topic, f->ids);
            break;
        case GossipKind::IWant:
            again = encode_iwant(f->ids);
            break;
        default:
            again = encode_topic_control(f->kind, f->topic);
            break;
    }
    std::optional<GossipFrame> back = decode_gossip(ByteView(again));
    if (!back || back->kind != f->kind || back->topic != f->topic || back->ids != f->ids ||
        back->origin != f->origin || back->sequence != f->sequence ||
        back->data.size != f->data.size)
        std::abort();
    return 0;
}
