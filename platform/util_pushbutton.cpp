#include "platform/util_pushbutton.h"

UTIL_PushButton::UTIL_PushButton(QWidget *parent, int, int width, int height) : QPushButton(parent) {
    resize(width, height);
}
