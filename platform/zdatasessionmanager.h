// The data-link manager: opens and closes links on data profiles. The end of
// a request is always signalled from the event loop, never from inside
// openLink, so a caller can store the id before either signal arrives.
#pragma once
#include "platform/link_backend.h"
#include <QObject>

class ZDataSessionManager : public QObject, private LinkEvents {
    Q_OBJECT
public:
    // name becomes the object name when given.
    explicit ZDataSessionManager(QObject *parent = nullptr, const char *name = nullptr);

    // Nothing to prepare for the backends here; kept for the platform's call.
    void init(bool withEvents);
    // The link id; negative when the request was refused (no signal follows).
    int openLink(const QString &profile);
    void closeLink(int linkId);

signals:
    void connected(int linkId, ZLinkInfo &info);
    void openFailed(int linkId, unsigned short reason, unsigned short detail);

private:
    void linkUp(const ZLinkInfo &info) override;
    void linkFailed(int linkId, unsigned short reason, unsigned short detail) override;
};
