// The platform's push button: a text button of a given width and height.
#pragma once
#include <QPushButton>

class UTIL_PushButton : public QPushButton {
    Q_OBJECT
public:
    // kind 0 is the plain text button, the only kind there is here.
    UTIL_PushButton(QWidget *parent, int kind, int width, int height);

protected:
    // Return and Enter press the focused button, as the keypad's select key
    // does, rather than reaching the window's middle soft key.
    void keyPressEvent(QKeyEvent *event) override;
};
