// What actually brings a data link up: the machine's own network by default;
// tests install a backend that makes a link come up or fail on demand.
#pragma once
#include <QString>

struct ZLinkInfo {
    int linkId = 0;
    QString profile;
};

// Where a backend reports how a link request ended.
class LinkEvents {
public:
    virtual void linkUp(const ZLinkInfo &info) = 0;
    virtual void linkFailed(int linkId, unsigned short reason, unsigned short detail) = 0;

protected:
    ~LinkEvents() = default;
};

class LinkBackend {
public:
    virtual ~LinkBackend() = default;
    // A negative result refuses the request. Any other id is a link being
    // opened, and the backend reports its end to events once.
    virtual int openLink(const QString &profile, LinkEvents &events) = 0;
    virtual void closeLink(int linkId) = 0;
};

// nullptr brings back the machine's own network.
void setLinkBackend(LinkBackend *backend);
LinkBackend &linkBackend();
