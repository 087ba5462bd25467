// The container of a window's controls, placed in the frame's content area.
// Controls are its direct children at fixed positions.
#pragma once
#include <QFrame>

class ZScrollView : public QFrame {
    Q_OBJECT
public:
    // name becomes the object name when given; flags have no effect here.
    explicit ZScrollView(QWidget *parent, const char *name = nullptr, unsigned int flags = 0);
};
