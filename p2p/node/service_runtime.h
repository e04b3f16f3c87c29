#pragma once

// What a service runs on: the node's event loop, ticker and blocking pool, found in its service
// registry; or, for a service used without a node (as some tests use them), a set of its own on
// one loop thread, started and stopped with the service.
//
// Threads: attach, start and stop on the service's controlling thread; the accessors from any
// thread once attached.

#include <memory>
#include <string>

#include "p2p/base/blocking_pool.h"
#include "p2p/base/event_loop.h"
#include "p2p/base/loop_thread.h"
#include "p2p/node/peer_network.h"
#include "p2p/node/service_ticker.h"

namespace libvell {

class ServiceRuntime {
  public:
    // The name of the own loop thread, should there be one.
    explicit ServiceRuntime(std::string name) : name_(std::move(name)) {}
    ~ServiceRuntime() { stop(); }
    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;

    // The registry's loop, ticker and pool when it offers all three, else a set of its own.
    void attach(const ServiceRegistry* services) {
        EventLoop* loop = services != nullptr ? services->find<EventLoop>() : nullptr;
        ServiceTicker* ticker = services != nullptr ? services->find<ServiceTicker>() : nullptr;
        BlockingPool* pool = services != nullptr ? services->find<BlockingPool>() : nullptr;
        if (loop != nullptr && ticker != nullptr && pool != nullptr) {
            loop_ = loop;
            ticker_ = ticker;
            pool_ = pool;
            return;
        }
        if (!own_loop_) {
            own_loop_ = std::make_unique<LoopThread>(name_);
            own_ticker_ = std::make_unique<ServiceTicker>(*own_loop_);
            own_pool_ = std::make_unique<BlockingPool>(1);
        }
        loop_ = own_loop_.get();
        ticker_ = own_ticker_.get();
        pool_ = own_pool_.get();
    }
    // The own set starts and stops; the node's runs with the node.
    void start() {
        if (loop_ != own_loop_.get() || !own_loop_) return;
        own_pool_->start();
        own_loop_->start();
    }
    void stop() {
        if (!own_loop_ || loop_ != own_loop_.get()) return;
        own_ticker_->stop();
        own_pool_->stop();
        own_loop_->stop();
    }

    bool attached() const { return loop_ != nullptr; }
    // The loop's clock, which the service reads for every deadline; the monotonic one before
    // attach.
    Nanos now() const { return loop_ != nullptr ? loop_->now() : monotonic_ns(); }
    EventLoop& loop() { return *loop_; }
    ServiceTicker& ticker() { return *ticker_; }
    BlockingPool& pool() { return *pool_; }

  private:
    const std::string name_;
    EventLoop* loop_ = nullptr;
    ServiceTicker* ticker_ = nullptr;
    BlockingPool* pool_ = nullptr;
    // Declared loop first: the ticker posts to the loop as it goes.
    std::unique_ptr<LoopThread> own_loop_;
    std::unique_ptr<ServiceTicker> own_ticker_;
    std::unique_ptr<BlockingPool> own_pool_;
};

}  // namespace libvell
