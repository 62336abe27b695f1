/*
 * Starts the Qt application, shows the main window and runs its event loop.
 */
#include "quarnexplorer.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QuarnExplorer window;
    window.show();
    return app.exec();
}
