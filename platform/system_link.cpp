// The default link backend: the machine is already on its network, so every
// profile gives a link that is up at once. Ids count up from 1.
#include "platform/link_backend.h"

namespace {

class SystemLink : public LinkBackend {
public:
    int openLink(const QString &profile, LinkEvents &events) override {
        ZLinkInfo info;
        info.linkId = next_id_++;
        info.profile = profile;
        events.linkUp(info);
        return info.linkId;
    }
    void closeLink(int) override {}

private:
    int next_id_ = 1;
};

SystemLink system_link;
LinkBackend *installed = nullptr;

} // namespace

void setLinkBackend(LinkBackend *backend) {
    installed = backend;
}

LinkBackend &linkBackend() {
    if (installed != nullptr)
        return *installed;
    return system_link;
}
