#include "quarnexplorer.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QStandardItem>

QuarnExplorer::QuarnExplorer(QWidget *parent) : QMainWindow(parent), FileOpen(false)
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

    connect(openAction, SIGNAL(triggered()), this, SLOT(OpenFile()));
    connect(saveAction, SIGNAL(triggered()), this, SLOT(SaveFile()));
    connect(closeAction, SIGNAL(triggered()), this, SLOT(CloseFile()));
    connect(quitAction, SIGNAL(triggered()), qApp, SLOT(quit()));
    connect(importAction, SIGNAL(triggered()), this, SLOT(Import()));
    connect(exportAction, SIGNAL(triggered()), this, SLOT(Extract()));

    ui.treeView_BodTree->setModel(&Model);
    ui.treeView_BodTree->header()->setVisible(false);

    // Rows are clones of this prototype: selectable, never editable or dragged.
    auto *prototype = new QStandardItem;
    prototype->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    Model.setItemPrototype(prototype);
}

QuarnExplorer::~QuarnExplorer() = default;

void QuarnExplorer::CloseFile()
{
    Tree.Clear();
    Data.Clear();
    ClearView();
    FileOpen = false;
}

void QuarnExplorer::ClearView()
{
    Model.clear();
}

QString QuarnExplorer::AskPath(const QString &title, QFileDialog::FileMode fileMode,
                               std::optional<QFileDialog::AcceptMode> acceptMode, const QString &nameFilter)
{
    QFileDialog dialog(this, QString(), QString(), QString());
    dialog.setWindowTitle(title);
    dialog.setFileMode(fileMode);
    if (acceptMode)
        dialog.setAcceptMode(*acceptMode);
    dialog.setViewMode(QFileDialog::Detail);
    if (!nameFilter.isEmpty())
        dialog.setNameFilter(nameFilter);
    if (!dialog.exec())
        return QString();
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
}
