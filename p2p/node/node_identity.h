#pragma once

// The node's persistent identity: "identity.key" in the data folder holds the 32 raw bytes of
// the X25519 private key. A missing file or one of the wrong length is replaced with a new key
// (written to a temporary file, synced and renamed, mode 0600, folder 0700). Any other read
// failure keeps the file untouched and gives a key for this run only, so a passing fault never
// costs the node its identity.

#include <string>

#include "p2p/link/security.h"

namespace libvell {

enum class IdentitySource : uint8_t {
    Ephemeral = 0,  // no data folder
    Loaded = 1,
    Created = 2,    // new key persisted
    Unsaved = 3,    // new key that could not be persisted
    Temporary = 4,  // the file exists but could not be read; left as it is
};

struct LoadedIdentity {
    Identity identity;
    IdentitySource source = IdentitySource::Ephemeral;
};

// Empty `data_dir`: a fresh identity, nothing written.
LoadedIdentity load_or_create_identity(const std::string& data_dir);

// Writes `bytes` to `path` through a temporary file in the same folder (mode 0600), synced and
// renamed over the old file; the folder is synced too. False when any step fails (the temporary
// file is removed).
bool write_file_atomically(const std::string& path, const uint8_t* bytes, size_t size);

}  // namespace libvell
