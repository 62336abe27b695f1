/*
 * Sets up the main window and the archive view behind the file and edit menus. The constructor
 * wires each menu action to a command and gives the tree view its model, whose rows are all cloned
 * from one prototype. Closing an archive empties the tree, the data and the view. Showing an
 * archive rebuilds the view and closes the archive again when the build fails. Every path is
 * chosen in a dialog whose title, mode and filter come from a table indexed by PathDialog.
 */
#include "quarnexplorer.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QStandardItem>

#include <iterator>
#include <optional>

namespace {

// One dialog's settings as AskPath applies them; an entry of Dialogs per PathDialog value.
struct DialogLayout
{
    const char *title; // plain text, never translated
    QFileDialog::FileMode fileMode;
    std::optional<QFileDialog::AcceptMode> acceptMode; // directory dialogs set none
    const char *filter;                                // through tr(); none when null
};

// In the order of QuarnExplorer::PathDialog.
const DialogLayout Dialogs[] = {
    {"Open .bod File", QFileDialog::ExistingFile, QFileDialog::AcceptOpen, QT_TRANSLATE_NOOP("QuarnExplorer", "*.bod")},
    {"Open .bob File", QFileDialog::ExistingFile, QFileDialog::AcceptOpen, QT_TRANSLATE_NOOP("QuarnExplorer", "*.bob")},
    {"Save .bod File", QFileDialog::AnyFile, QFileDialog::AcceptSave, QT_TRANSLATE_NOOP("QuarnExplorer", "*.bod")},
    {"Save .bob File", QFileDialog::AnyFile, QFileDialog::AcceptSave, QT_TRANSLATE_NOOP("QuarnExplorer", "*.bob")},
    {"Directory to Import", QFileDialog::Directory, std::nullopt, nullptr},
    {"Export Directory", QFileDialog::Directory, std::nullopt, nullptr},
};

} // namespace

QuarnExplorer::QuarnExplorer(QWidget *parent) : QMainWindow(parent)
{
    ui.setupUi(this);
    setWindowTitle("Quarn Explorer");

    QMenu *fileMenu = ui.menubar->addMenu(tr("&File"));
    QAction *openAction = new QAction(tr("&Open File"), this);
    QAction *saveAction = new QAction(tr("&Save File"), this);
    QAction *closeAction = new QAction(tr("&Close File"), this);
    QAction *quitAction = new QAction(tr("&Quit"), this);
    QMenu *editMenu = ui.menubar->addMenu(tr("&Edit"));
    QAction *importAction = new QAction(tr("&Import"), this);
    QAction *exportAction = new QAction(tr("&Export"), this);
    fileMenu->addAction(openAction);
    fileMenu->addAction(saveAction);
    fileMenu->addAction(closeAction);
    fileMenu->addAction(quitAction);
    editMenu->addAction(importAction);
    editMenu->addAction(exportAction);

    connect(openAction, &QAction::triggered, this, &QuarnExplorer::OpenFile);
    connect(saveAction, &QAction::triggered, this, &QuarnExplorer::SaveFile);
    connect(closeAction, &QAction::triggered, this, &QuarnExplorer::CloseFile);
    connect(quitAction, &QAction::triggered, qApp, &QCoreApplication::quit);
    connect(importAction, &QAction::triggered, this, &QuarnExplorer::Import);
    connect(exportAction, &QAction::triggered, this, &QuarnExplorer::Extract);

    ui.treeView_BodTree->setModel(&Model);
    ui.treeView_BodTree->header()->setVisible(false);

    // Rows are clones of this prototype: selectable, never editable or dragged.
    auto *prototype = new QStandardItem;
    prototype->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    // The model takes ownership of the prototype, and BuildViewTree clones every row from it, so
    // all rows share these flags.
    Model.setItemPrototype(prototype);
}

QuarnExplorer::~QuarnExplorer() = default;

void QuarnExplorer::CloseFile()
{
    Tree.Clear();
    Data.Clear();
    ClearView();
    // Cleared only after the tree, data and view are emptied, so the flag and the contents agree
    // once this returns.
    FileOpen = false;
}

void QuarnExplorer::ClearView()
{
    Model.clear();
}

bool QuarnExplorer::ShowArchive()
{
    // Set before the build so that a failed build's CloseFile clears it again.
    FileOpen = true;
    ClearView();
    // Right after clear() the model has no rows, so this index is invalid and BuildViewTree hangs
    // the top rows under the invisible root item.
    if (BuildViewTree(&Tree.Root, Model.index(0, 0, QModelIndex())))
        return true;
    // An archive that cannot be shown is not left loaded out of sight.
    CloseFile();
    return false;
}

QString QuarnExplorer::AskPath(PathDialog which)
{
    // ExportTo is the last enum value (5), so the table must hold exactly six layouts; adding a
    // dialog without a layout fails to compile.
    static_assert(std::size(Dialogs) == size_t(PathDialog::ExportTo) + 1, "one layout per dialog");
    // The enum value is the table index, so the table's order must follow the enum's.
    const DialogLayout &layout = Dialogs[size_t(which)];
    QFileDialog dialog(this, QString(), QString(), QString());
    dialog.setWindowTitle(QString::fromLatin1(layout.title));
    dialog.setFileMode(layout.fileMode);
    if (layout.acceptMode)
        dialog.setAcceptMode(*layout.acceptMode);
    dialog.setViewMode(QFileDialog::Detail);
    if (layout.filter)
        dialog.setNameFilter(tr(layout.filter));
    // A cancelled dialog gives an empty string, which every caller takes as "stop".
    if (!dialog.exec())
        return QString();
    const QStringList chosen = dialog.selectedFiles();
    // Only the first selected path is used; an empty selection also gives an empty string.
    return chosen.isEmpty() ? QString() : chosen.first();
}
