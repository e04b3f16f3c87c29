#pragma once

// A companion device for FileDropNode tests, made from the library's flat interface: it listens
// on 127.0.0.1, records what reaches it (manifests, offers, completions) and acts on offers as
// the test sets it up. Its callbacks run on library threads; everything it records is guarded.

#include "filedrop/wire_contract.h"
#include "vell/vell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace filedrop::testing {

class Companion {
  public:
    struct OfferSeen {
        uint64_t id = 0;
        std::string name;
        uint64_t size = 0;
        bool isDirectory = false;
        size_t manifestsBefore = 0;  // manifests that had arrived when the offer came
    };
    struct Completion {
        uint64_t id = 0;
        bool ok = false;
    };

    // Keeps its identity, staging folder and received files below `root`.
    explicit Companion(const std::string& root) : root_(root) {
        const std::string data = root + "/data";
        vell_config_t config;
        vell_config_default(&config);
        config.bind_address = "127.0.0.1";
        config.prefer_udp = 0;
        config.protocol = WireContract::protocolId;
        config.data_dir = data.c_str();
        node_ = vell_create_config(&config);
        const std::string staging = root + "/staging";
        EXPECT_EQ(vell_enable_file_transfer(node_, staging.c_str()), VELL_OK);
        EXPECT_EQ(vell_enable_json(node_), VELL_OK);
        EXPECT_EQ(vell_on_file_offer(node_, &Companion::onOffer, this), VELL_OK);
        EXPECT_EQ(vell_on_file_progress(node_, &Companion::onProgress, this), VELL_OK);
        EXPECT_EQ(vell_on_file_complete(node_, &Companion::onComplete, this), VELL_OK);
        EXPECT_EQ(
            vell_on_json(node_, WireContract::manifestMessageType, &Companion::onManifest, this),
            VELL_OK);
        EXPECT_EQ(vell_start(node_), VELL_OK);
        char* id = vell_local_id(node_);
        id_ = id;
        vell_string_free(id);
        std::filesystem::create_directories(root + "/received");
    }
    ~Companion() {
        release();  // a held library thread would keep vell_stop from joining it
        vell_stop(node_);
        vell_destroy(node_);
    }

    uint16_t port() const { return vell_listen_port(node_); }
    const std::string& id() const { return id_; }
    vell_node_t* handle() { return node_; }
    std::string receivedPath(const std::string& name) const { return root_ + "/received/" + name; }

    // Folder offers are answered with a "select" of these names; file offers are accepted into
    // receivedPath(name).
    void selectFromFolders(std::vector<std::string> names) {
        std::lock_guard guard(lock_);
        selectNames_ = std::move(names);
    }
    void acceptFiles() {
        std::lock_guard guard(lock_);
        acceptFiles_ = true;
    }
    // Folder offers are accepted whole into receivedPath(name) (unless names are selected).
    void acceptFolders() {
        std::lock_guard guard(lock_);
        acceptFolders_ = true;
    }
    // The first progress report that shows more than `after` bytes done blocks its library
    // thread until release(): the transfer stays under way as long as the test needs. A
    // receiving companion's writer reports each chunk written, and holding it stops the
    // acknowledgements; a sending companion reports what its receiver acknowledged, on its
    // network thread, so holding it stops its sending once its window is full.
    void holdFirstChunk(uint64_t after = 0) {
        std::lock_guard guard(lock_);
        holdArmed_ = true;
        holdAfter_ = after;
    }
    void release() {
        std::lock_guard guard(lock_);
        holdArmed_ = false;
        released_ = true;
        changed_.notify_all();
    }

    std::vector<std::string> manifests() {
        std::lock_guard guard(lock_);
        return manifests_;
    }
    std::vector<OfferSeen> offers() {
        std::lock_guard guard(lock_);
        return offers_;
    }
    std::vector<Completion> completions() {
        std::lock_guard guard(lock_);
        return completions_;
    }
    // Waits (real time) until `done` holds under the lock; false after `limit`.
    template <typename Done>
    bool waitFor(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return done(*this); });
    }
    // For waitFor's predicates, which run under the lock.
    bool holding() const { return holding_; }
    bool hasCompletion(uint64_t id, bool ok) const {
        for (const Completion& done : completions_)
            if (done.id == id) return done.ok == ok;
        return false;
    }

  private:
    static void onOffer(void* user, const char* peer, uint64_t id, const char* name, uint64_t size,
                        int isDirectory) {
        auto* self = static_cast<Companion*>(user);
        std::vector<std::string> select;
        bool accept = false;
        bool acceptFolder = false;
        {
            std::lock_guard guard(self->lock_);
            self->offers_.push_back({id, name, size, isDirectory != 0, self->manifests_.size()});
            select = self->selectNames_;
            accept = self->acceptFiles_;
            acceptFolder = self->acceptFolders_;
            self->changed_.notify_all();
        }
        if (isDirectory && !select.empty()) {
            std::string text = "{\"v\":1,\"id\":" + std::to_string(id) + ",\"files\":[";
            for (size_t i = 0; i < select.size(); ++i)
                text += (i ? ",\"" : "\"") + select[i] + "\"";
            text += "]}";
            EXPECT_EQ(
                vell_send_json(self->node_, peer, WireContract::selectMessageType, text.c_str()),
                VELL_OK);
        } else if (isDirectory && acceptFolder) {
            const std::string path = self->receivedPath(name);
            EXPECT_EQ(vell_accept_file(self->node_, peer, id, path.c_str()), VELL_OK);
        } else if (!isDirectory && accept) {
            const std::string path = self->receivedPath(name);
            EXPECT_EQ(vell_accept_file(self->node_, peer, id, path.c_str()), VELL_OK);
        }
    }

    static void onProgress(void* user, uint64_t, const char*, uint64_t done, uint64_t, int state) {
        auto* self = static_cast<Companion*>(user);
        std::unique_lock guard(self->lock_);
        if (!self->holdArmed_ || done <= self->holdAfter_ || state != 1) return;
        self->holdArmed_ = false;
        self->holding_ = true;
        self->changed_.notify_all();
        self->changed_.wait(guard, [&] { return self->released_; });
        self->holding_ = false;
    }

    static void onComplete(void* user, uint64_t id, const char*, int ok, const char*) {
        auto* self = static_cast<Companion*>(user);
        std::lock_guard guard(self->lock_);
        self->completions_.push_back({id, ok != 0});
        self->changed_.notify_all();
    }

    static void onManifest(void* user, const char*, const char* json) {
        auto* self = static_cast<Companion*>(user);
        std::lock_guard guard(self->lock_);
        self->manifests_.push_back(json);
        self->changed_.notify_all();
    }

    std::string root_;
    vell_node_t* node_ = nullptr;
    std::string id_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> selectNames_;
    bool acceptFiles_ = false;
    bool acceptFolders_ = false;
    bool holdArmed_ = false;
    uint64_t holdAfter_ = 0;
    bool holding_ = false;
    bool released_ = false;
    std::vector<std::string> manifests_;
    std::vector<OfferSeen> offers_;
    std::vector<Completion> completions_;
};

}  // namespace filedrop::testing
