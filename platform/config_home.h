// The user's configuration folder, as the base directory rules name it.
#pragma once
#include <QByteArray>

// xdg ($XDG_CONFIG_HOME) when it is an absolute path, else home/.config; a
// relative value is no place at all. Empty when neither gives one.
QByteArray configHome(const QByteArray &xdg, const QByteArray &home);
