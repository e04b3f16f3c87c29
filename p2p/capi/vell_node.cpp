// Configuration, life cycle, status, codes, version and logging of the flat interface.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "p2p/base/logger.h"
#include "p2p/capi/vell_handle.h"
#include "vell/vell.h"

using libvell::Node;
using libvell::NodeConfig;

namespace {

// Creates, starts, stops and destroys the node behind a C handle, and answers queries about its
// state. The three creation functions fill a NodeConfig from the same base and pass it to
// make_handle. Subsystems and callbacks are added between creation and vell_start, because the
// started flag set there is what the other functions test to refuse them. Text about a node is
// returned as malloc copies for vell_string_free, whereas names and version strings are constants
// the caller must not free. Logging goes through one shared logger, not through a handle.
const char* const kErrorNames[] = {"VELL_OK",
                                   "VELL_ERR_INVALID_ARG",
                                   "VELL_ERR_NOT_STARTED",
                                   "VELL_ERR_ALREADY_STARTED",
                                   "VELL_ERR_NOT_ENABLED",
                                   "VELL_ERR_NO_SUCH_PEER",
                                   "VELL_ERR_BIND",
                                   "VELL_ERR_INTERNAL"};
// The position is the code, so the order must follow the VELL_CLOSE_ values; the twelve entries
// cover 0 to 11.
const char* const kCloseNames[] = {
    "VELL_CLOSE_LOCAL",          "VELL_CLOSE_PEER_CLOSED",      "VELL_CLOSE_PEER_RESET",
    "VELL_CLOSE_CONNECT_FAILED", "VELL_CLOSE_HANDSHAKE_FAILED", "VELL_CLOSE_PROTOCOL_ERROR",
    "VELL_CLOSE_SLOW_CONSUMER",  "VELL_CLOSE_SHUTDOWN",         "VELL_CLOSE_DUPLICATE",
    "VELL_CLOSE_PEER_LIMIT",     "VELL_CLOSE_IDLE_TIMEOUT",     "VELL_CLOSE_DIAL_SUPERSEDED"};

// The node defaults of the flat interface: one reactor, the network monitor on.
NodeConfig base_config() {
    NodeConfig c;
    c.reactor_count = 1;
    c.network_monitor = true;
    return c;
}

// Exceptions must not reach a C caller, so a throwing Node constructor, like a failed allocation,
// ends in NULL with the handle already freed.
vell_node_t* make_handle(NodeConfig config) {
    vell_node_t* handle = new (std::nothrow) vell_node_t();
    if (handle == nullptr) return nullptr;
    try {
        // Copied before the next line moves config away; vell_enable_dht reads it later.
        handle->data_dir = config.data_dir;
        handle->node = std::make_unique<Node>(std::move(config));
    } catch (...) {
        delete handle;
        return nullptr;
    }
    return handle;
}

// The extra byte holds the terminator. Returns NULL when memory runs out.
char* copy_text(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

extern "C" {

vell_config_t* vell_config_default(vell_config_t* config) {
    config->port = 0;
    config->enable_listen = 1;
    config->bind_address = nullptr;
    config->security = 0;
    config->data_dir = nullptr;
    config->protocol = nullptr;
    // Read from NodeConfig so that the C default follows the C++ one.
    config->max_peers = NodeConfig{}.max_peers;
    config->enable_tcp = 1;
    config->enable_udp = 1;
    config->prefer_udp = 1;
    config->fallback_delay_ms = 1200;
    config->queue_limit = 0;
    return config;
}

// A NULL config gives the base settings. NULL strings inside a config leave NodeConfig's own
// values in place.
vell_node_t* vell_create_config(const vell_config_t* config) {
    NodeConfig c = base_config();
    if (config != nullptr) {
        c.listen_port = config->port;
        c.enable_listen = config->enable_listen != 0;
        if (config->bind_address != nullptr) c.bind_address = config->bind_address;
        // Only 1 selects 1; any other value, such as 2, becomes 0.
        c.security = config->security == 1 ? 1 : 0;
        if (config->data_dir != nullptr) c.data_dir = config->data_dir;
        if (config->protocol != nullptr) c.protocol = config->protocol;
        c.max_peers = config->max_peers;
        // With both transports off the node could not connect at all, so that combination, which a
        // zeroed struct also has, turns both on.
        if (config->enable_tcp == 0 && config->enable_udp == 0) {
            c.enable_tcp = c.enable_udp = true;
        } else {
            c.enable_tcp = config->enable_tcp != 0;
            c.enable_udp = config->enable_udp != 0;
        }
        c.preferred_transport = config->prefer_udp != 0 ? 1 : 0;
        c.fallback_delay_ms = config->fallback_delay_ms;
        c.send_queue_limit = config->queue_limit;
    }
    return make_handle(std::move(c));
}

vell_node_t* vell_create(uint16_t port) {
    NodeConfig c = base_config();
    c.listen_port = port;
    return make_handle(std::move(c));
}

vell_node_t* vell_create_ex(uint16_t port, int enable_listen, const char* bind_address,
                            int security) {
    NodeConfig c = base_config();
    c.listen_port = port;
    c.enable_listen = enable_listen != 0;
    if (bind_address != nullptr) c.bind_address = bind_address;
    c.security = security == 1 ? 1 : 0;
    return make_handle(std::move(c));
}

void vell_destroy(vell_node_t* node) {
    if (node == nullptr) return;
    // Stopped before the handle lets go of it: a handler still running on one of its threads
    // may call back into the handle (vell_send_json from a JSON handler), and finds it whole
    // until the stop has waited for that handler.
    node->node->stop();
    // The handle's subsystem pointers refer to objects the node owns, so nothing may use them from
    // here on.
    node->node.reset();
    delete node;
}

vell_error_t vell_start(vell_node_t* node) {
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    // Every failed start is reported as VELL_ERR_BIND. started stays false, so callbacks can still
    // be registered and the start tried again.
    if (!node->node->start()) return VELL_ERR_BIND;
    node->started = true;
    return VELL_OK;
}

void vell_stop(vell_node_t* node) {
    node->node->stop();
    // Cleared only after stop returns, so registrations stay refused while the node is still
    // stopping.
    node->started = false;
}

uint16_t vell_listen_port(vell_node_t* node) {
    return node->node->listen_port();
}
uint8_t vell_transports(vell_node_t* node) {
    return node->node->transports();
}
char* vell_local_id(vell_node_t* node) {
    return copy_text(node->node->local_id().to_hex());
}
char* vell_protocol(vell_node_t* node) {
    return copy_text(node->node->protocol());
}
size_t vell_peer_count(vell_node_t* node) {
    return node->node->peer_count();
}
void vell_set_max_peers(vell_node_t* node, size_t limit) {
    node->node->set_peer_limit(limit);
}
size_t vell_max_peers(vell_node_t* node) {
    return node->node->peer_limit();
}

// The unsigned cast lets one comparison reject both ends: -1 becomes a huge number and 8 is past
// the eight names, so both give VELL_ERR_UNKNOWN.
const char* vell_error_str(int code) {
    const unsigned c = static_cast<unsigned>(code);
    return c < sizeof kErrorNames / sizeof kErrorNames[0] ? kErrorNames[c] : "VELL_ERR_UNKNOWN";
}

const char* vell_close_reason_str(int reason) {
    const unsigned r = static_cast<unsigned>(reason);
    return r < sizeof kCloseNames / sizeof kCloseNames[0] ? kCloseNames[r] : "VELL_CLOSE_UNKNOWN";
}

void vell_string_free(char* text) {
    std::free(text);
}

const char* vell_version_string(void) {
    return "2.3.7.847";
}

// Any pointer may be NULL to skip that part. The numbers must be kept equal to
// vell_version_string.
void vell_version(int* major, int* minor, int* patch, int* build) {
    if (major != nullptr) *major = 2;
    if (minor != nullptr) *minor = 3;
    if (patch != nullptr) *patch = 7;
    if (build != nullptr) *build = 847;
}

const char* vell_git_describe(void) {
    return "2.3.7-6-gfedc188";
}

uint32_t vell_abi(void) {
    // One byte each for major, minor and patch: 2, 3 and 7 give 0x020307. The build number is left
    // out.
    return 0x020307;
}

void vell_set_log_level(int level) {
    libvell::Logger::getInstance().set_min_level(level);
}

void vell_set_log_file(const char* path) {
    libvell::Logger& logger = libvell::Logger::getInstance();
    // NULL or an empty path turns file logging off and leaves the stored path alone.
    if (path == nullptr || *path == '\0') {
        logger.set_file_logging_enabled(false);
        return;
    }
    // Set before logging is enabled so that no line goes to an earlier path.
    logger.set_log_file_path(path);
    logger.set_file_logging_enabled(true);
}

int vell_nat_mapping(vell_node_t* node) {
    const auto m = static_cast<int>(node->node->nat_status().udp_mapping());
    // Passes 1 to 3 through and reports any other mapping value as 0.
    return m >= 1 && m <= 3 ? m : 0;
}

}  // extern "C"
