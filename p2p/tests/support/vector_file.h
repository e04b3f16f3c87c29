/*
 * Parses test-vector text into records that keep each value as the raw string, and converts it
 * only when a test asks, so the accessor chosen decides whether it is read as text, bytes or a
 * number. A file that cannot be opened or yields no records is reported as a non-fatal gtest
 * failure, and the caller still gets the list, then empty.
 */
#pragma once

// Reads the test-vector files in vectors/: records of "field = value" lines separated by blank
// lines; '#' starts a comment line. A value in double quotes is text, anything else hex or a
// decimal number.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "p2p/tests/support/test_support.h"

namespace libvell::testing {

// Takes two digits per byte, high half first, in either case: "1F" gives 31. An unpaired last
// digit is left out.
inline std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

inline std::string to_hex(const uint8_t* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
inline std::string to_hex(const std::vector<uint8_t>& v) {
    return to_hex(v.data(), v.size());
}

struct VectorRecord {
    std::map<std::string, std::string> fields;

    bool has(const std::string& key) const { return fields.count(key) != 0; }
    // Throws std::out_of_range when the field is absent, so optional fields need has() first.
    const std::string& str(const std::string& key) const { return fields.at(key); }
    std::string name() const { return has("name") ? str("name") : "?"; }
    std::vector<uint8_t> bytes(const std::string& key) const {
        const std::string& v = str(key);
        // Quoted text loses its first and last character and is not unescaped; a pair of quotes
        // alone gives no bytes.
        if (v.size() >= 2 && v.front() == '"')
            return std::vector<uint8_t>(v.begin() + 1, v.end() - 1);
        return from_hex(v);
    }
    // Reads decimal, and throws when the value does not start with a number.
    uint64_t number(const std::string& key) const { return std::stoull(str(key)); }
};

// folder: relative to the source tree's root.
inline std::vector<VectorRecord> read_vectors(
    const std::string& file_name, const std::string& folder = "p2p/tests/crypto/vectors") {
    std::vector<VectorRecord> records;
    std::ifstream in(test_support::source_dir() + "/" + folder + "/" + file_name);
    EXPECT_TRUE(in.good()) << "cannot open " << file_name;
    VectorRecord current;
    std::string line;
    auto flush = [&] {
        // Skipping empty records lets several blank lines follow one another.
        if (!current.fields.empty()) records.push_back(current);
        current = VectorRecord{};
    };
    while (std::getline(in, line)) {
        // Handled before the separator test, so a comment inside a record does not end it.
        if (!line.empty() && line[0] == '#') continue;
        // Only the first " = " splits the line, so a value may contain another. A line without one
        // ends the record, blank or not.
        size_t eq = line.find(" = ");
        if (eq == std::string::npos) {
            flush();
            continue;
        }
        current.fields[line.substr(0, eq)] = line.substr(eq + 3);
    }
    // The last record may have no blank line after it.
    flush();
    EXPECT_FALSE(records.empty()) << file_name;
    return records;
}

}  // namespace libvell::testing
