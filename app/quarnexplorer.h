#ifndef QUARN_QUARNEXPLORER_H
#define QUARN_QUARNEXPLORER_H

#include "bobdata.h"
#include "bodtree.h"
#include "ui_quarnexplorer.h"

#include <QMainWindow>
#include <QStandardItemModel>

#include <functional>

class ImportWalk;

class QuarnExplorer : public QMainWindow
{
    Q_OBJECT

public:
    explicit QuarnExplorer(QWidget *parent = nullptr);
    ~QuarnExplorer() override;

    // The commands' working parts are public so that tests and the benchmark
    // driver run them without the dialogs.
    void ClearView();
    // Marks the archive in Tree and Data open and shows it in place of what
    // the view held. When the view cannot be built, the archive is closed.
    bool ShowArchive();
    // The open and save commands after their dialogs. A failed open leaves
    // no archive; a save writes the pair all or nothing.
    bool OpenPair(const QString &bodName, const QString &bobName);
    bool SavePair(const QString &bodName, const QString &bobName);
    // False, after its "ERROR: " line and with nothing added to the model,
    // when the rows do not fit in memory.
    bool BuildViewTree(const BodNode *node, const QModelIndex &parent);
    void ImportDir(const QString &path);
    // beforeReads runs once the tree is walked and before any file is read,
    // so tests can change the disk in between.
    void ImportDir(const QString &path, const std::function<void()> &beforeReads);
    void ExtractNode(const QString &path, const BodNode *node);

    Ui_QuarnExplorerClass ui;
    bool FileOpen = false;
    BodTree Tree;
    BobData Data;
    QStandardItemModel Model;

private slots:
    void OpenFile();
    void SaveFile();
    void CloseFile();
    void Import();
    void Extract();

private:
    // The file and directory dialogs the commands show.
    enum class PathDialog { OpenBod, OpenBob, SaveBod, SaveBob, ImportFrom, ExportTo };

    // Every file and directory is chosen the same way; only the first of the
    // chosen names is used. Empty when the dialog was cancelled.
    QString AskPath(PathDialog which);
    // Asks once whether the existing files at paths (one or two) may be
    // replaced; No is the default and what Escape gives.
    bool ConfirmReplace(const QStringList &paths);
    // Walks directory dir of the walk, whose entry is already in the list,
    // and appends its children and everything below them. Returns how many
    // children it appended, or -1 when the import has to stop.
    int ImportChildren(ImportWalk &walk, qsizetype dir, QVector<BodEntry> &entries, qsizetype entry, int level);
};

#endif
