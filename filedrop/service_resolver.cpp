/*
 * Boils the states of one platform resolution down to at most one outcome. start() sets the
 * handler before it starts the resolution, handle() picks out the states that settle the attempt,
 * and finish() and cancel() compete for isFinished_ under lock_.
 */
#include "filedrop/service_resolver.h"

#include "filedrop/discovered_device.h"

namespace filedrop {

ServiceResolver::ServiceResolver(std::unique_ptr<PlatformResolution> resolution,
                                 Completion completion)
    : resolution_(std::move(resolution)), completion_(std::move(completion)) {}

ServiceResolver::~ServiceResolver() = default;

std::shared_ptr<ServiceResolver> ServiceResolver::start(DnsSdBackend& backend,
                                                        const ServiceEndpoint& endpoint,
                                                        Completion completion) {
    std::shared_ptr<ServiceResolver> resolver(
        new ServiceResolver(backend.makeResolution(endpoint), std::move(completion)));
    // A shared pointer in the handler would let the resolution keep its own owner alive.
    std::weak_ptr<ServiceResolver> weak = resolver;
    resolver->resolution_->setStateHandler([weak](const ResolutionState& state) {
        if (auto self = weak.lock()) self->handle(state);
    });
    resolver->resolution_->start();
    return resolver;
}

void ServiceResolver::handle(const ResolutionState& state) {
    switch (state.kind) {
        case ResolutionState::Kind::failed:
            finish({false, {}, 0, networkErrorText(state.error)});
            return;
        case ResolutionState::Kind::preparing:
        case ResolutionState::Kind::ready:
            // A missing remote or port 0 leaves the attempt open for a later state.
            if (state.remote && state.remote->isHostPort && state.remote->port != 0) {
                finish({true, hostText(state.remote->host), state.remote->port, {}});
            }
            return;
        default:
            return;  // waiting ends by the browser's time-out; a later state may still succeed
    }
}

void ServiceResolver::finish(const Outcome& outcome) {
    {
        // The lock is released before the completion runs, so the completion may itself call
        // cancel(), which takes the same non-recursive mutex.
        std::lock_guard guard(lock_);
        if (isFinished_) return;
        isFinished_ = true;
    }
    completion_(outcome);
    cancel();
}

void ServiceResolver::cancel() {
    {
        std::lock_guard guard(lock_);
        isFinished_ = true;
    }
    // Reached again when a caller cancels after finish() has done so.
    resolution_->removeHandlerAndCancel();
}

}  // namespace filedrop
