#pragma once

#include "filedrop/dns_sd_backend.h"

#include <memory>

namespace filedrop {

// DNS-SD through the Avahi daemon on the system bus. One Avahi client runs on a threaded poll,
// which is the backend's private serial queue: every handler runs on its thread.
//
// Avahi reports instances one by one per interface and protocol, without TXT. A browse keeps
// the complete current result set itself (an instance seen on several interfaces is one result)
// and looks up each instance's TXT before reporting it; it keeps watching the TXT record and
// reports the set again when it changes. States: connected to the daemon and browsing ->
// ready; daemon not (yet) reachable -> waiting, and the set is emptied; the client or the
// browse failed -> failed. Resolutions ask for IPv4 addresses only.
//
// Threads: create and destroy on the main thread; every browse and resolution made from it
// must be destroyed before the backend.
class AvahiDnsSd final : public DnsSdBackend {
  public:
    AvahiDnsSd();
    ~AvahiDnsSd() override;
    AvahiDnsSd(const AvahiDnsSd&) = delete;
    AvahiDnsSd& operator=(const AvahiDnsSd&) = delete;

    std::unique_ptr<PlatformBrowser> makeBrowser(const std::string& type,
                                                 const std::string& domain) override;
    std::unique_ptr<PlatformResolution> makeResolution(const ServiceEndpoint& endpoint) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace filedrop
