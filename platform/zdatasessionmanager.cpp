/*
 * Passes requests to the backend in force and hands itself over as the receiver of the outcome.
 * Both reports are queued, so even a backend that answers inside openLink has its signal emitted
 * later.
 */
#include "platform/zdatasessionmanager.h"

#include <QMetaObject>

ZDataSessionManager::ZDataSessionManager(QObject *parent, const char *name) : QObject(parent) {
    if (name)
        setObjectName(QString::fromLatin1(name));
}

void ZDataSessionManager::init(bool) {}

int ZDataSessionManager::openLink(const QString &profile) {
    return linkBackend().openLink(profile, *this);
}

void ZDataSessionManager::closeLink(int linkId) {
    linkBackend().closeLink(linkId);
}

void ZDataSessionManager::linkUp(const ZLinkInfo &info) {
    QMetaObject::invokeMethod(
        this,
        [this, info]() {
            // The signal takes a non-const reference, but the captured info is const inside the
            // lambda.
            ZLinkInfo copy = info;
            emit connected(copy.linkId, copy);
        },
        Qt::QueuedConnection);
}

void ZDataSessionManager::linkFailed(int linkId, unsigned short reason, unsigned short detail) {
    QMetaObject::invokeMethod(
        this, [this, linkId, reason, detail]() { emit openFailed(linkId, reason, detail); },
        Qt::QueuedConnection);
}
