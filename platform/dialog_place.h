// Where dialogs go: centred over the phone window, whether or not a window
// manager places anything (under a bare X server nothing does, and a
// dialog would open at the screen's edge or middle).
#pragma once

class QWidget;

// The phone window a dialog belongs over: parent's window when given, else
// the application's main widget, else the first phone window on screen or
// hidden; nullptr when there is none.
QWidget *dialogAnchor(QWidget *parent);

// Keeps dialog centred over dialogAnchor(parent) each time it is shown or
// changes its size; with no anchor, over the screen.
void keepCentred(QWidget *dialog, QWidget *parent);

// After a dialog for parent has closed: the phone window it stood over takes
// the keyboard back, when it is on screen.
void returnFocus(QWidget *parent);
