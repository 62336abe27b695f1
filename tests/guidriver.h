#ifndef QUARN_GUIDRIVER_H
#define QUARN_GUIDRIVER_H

// Drives the real window as a user would: menu actions by their texts, and
// the modal file dialogs they bring up answered from timers.

#include "quarnexplorer.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <functional>

// Keeps the trace of every set-up step (and the offscreen platform's chatter)
// out of the test log, where it would bury a failure; a TraceCatcher still
// sees every line while it lives.
inline void quietTrace()
{
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        // The offscreen platform warns on every window it shows.
        if (type != QtDebugMsg && !message.contains(QLatin1String("propagateSizeHints")))
            previous(type, context, message);
    });
}

inline QMenu *findMenu(QuarnExplorer &window, const QString &title)
{
    for (QAction *entry : window.ui.menubar->actions())
        if (entry->menu() && entry->menu()->title() == title)
            return entry->menu();
    return nullptr;
}

inline QAction *findAction(QuarnExplorer &window, const QString &menuTitle, const QString &text)
{
    QMenu *menu = findMenu(window, menuTitle);
    if (!menu)
        return nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// One file dialog as the command must show it, and how to answer it.
struct DialogStep
{
    QString title;
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptOpen;
    QString filter;
    // Selected before answering, also when the dialog is then rejected, so a
    // rejected dialog's selection is shown not to be used.
    QString select;
    bool accept = true;
    // Accepts by done(Accepted), past the dialog's own checks: a path can
    // still go away or change after a real dialog let it through.
    bool force = false;
    // Runs right after the answer, before the command goes on.
    std::function<void()> after;
    // Not a file dialog but the window's own question whether existing files
    // may be replaced: its text names each of mentions and none of omits.
    // Accepted by Yes, declined by the Escape key.
    bool question = false;
    QStringList mentions;
    QStringList omits;
};

inline DialogStep fileStep(const QString &title, QFileDialog::FileMode mode, QFileDialog::AcceptMode acceptMode,
                           const QString &filter, const QString &select, bool accept)
{
    DialogStep step;
    step.title = title;
    step.fileMode = mode;
    step.acceptMode = acceptMode;
    step.filter = filter;
    step.select = select;
    step.accept = accept;
    return step;
}

inline DialogStep openBod(const QString &path, bool accept = true)
{
    return fileStep("Open .bod File", QFileDialog::ExistingFile, QFileDialog::AcceptOpen, "*.bod", path, accept);
}
inline DialogStep openBob(const QString &path, bool accept = true)
{
    return fileStep("Open .bob File", QFileDialog::ExistingFile, QFileDialog::AcceptOpen, "*.bob", path, accept);
}
inline DialogStep saveBod(const QString &path, bool accept = true)
{
    return fileStep("Save .bod File", QFileDialog::AnyFile, QFileDialog::AcceptSave, "*.bod", path, accept);
}
inline DialogStep saveBob(const QString &path, bool accept = true)
{
    return fileStep("Save .bob File", QFileDialog::AnyFile, QFileDialog::AcceptSave, "*.bob", path, accept);
}
inline DialogStep replaceQuestion(bool yes, const QStringList &mentions, const QStringList &omits = {})
{
    DialogStep step;
    step.title = QStringLiteral("replace question");
    step.question = true;
    step.accept = yes;
    step.mentions = mentions;
    step.omits = omits;
    return step;
}
inline DialogStep importFrom(const QString &path, bool accept = true)
{
    return fileStep("Directory to Import", QFileDialog::Directory, QFileDialog::AcceptOpen, QString(), path, accept);
}
inline DialogStep exportTo(const QString &path, bool accept = true)
{
    return fileStep("Export Directory", QFileDialog::Directory, QFileDialog::AcceptOpen, QString(), path, accept);
}

// Answers the expected dialogs in order while it lives. A dialog nobody
// expected, or one that will not close, is rejected and reported, so a wrong
// command fails the test instead of hanging it.
class DialogDriver : public QObject
{
public:
    DialogDriver(QWidget *owner, const QList<DialogStep> &expected) : owner(owner), steps(expected) { arm(0); }

    QStringList problems;
    // Overwrite questions the save dialog asked; each was answered Yes.
    int confirmations = 0;

    QStringList unanswered() const
    {
        QStringList missing;
        for (const DialogStep &step : steps)
            missing << QStringLiteral("dialog \"%1\" did not appear").arg(step.title);
        return missing;
    }

private:
    void arm(int ms) { QTimer::singleShot(ms, this, &DialogDriver::poll); }

    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            if (box->parentWidget() == owner) {
                answerQuestion(box);
                return;
            }
            QAbstractButton *yes = box->button(QMessageBox::Yes);
            if (box->text().contains("already exists") && yes) {
                ++confirmations;
                arm(0);
                yes->click();
            } else {
                problems << QStringLiteral("message box: %1").arg(box->text());
                arm(0);
                box->reject();
            }
            return;
        }
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog || !dialog->isVisible()) {
            arm(5);
            return;
        }
        if (dialog == last) {
            // Accepting did not close it (the dialog refused the selection).
            if (++stuck > 200) {
                problems << QStringLiteral("dialog \"%1\" stayed open").arg(dialog->windowTitle());
                stuck = 0;
                dialog->reject();
            }
            arm(5);
            return;
        }
        last = dialog;
        stuck = 0;
        if (steps.isEmpty()) {
            problems << QStringLiteral("unexpected dialog \"%1\"").arg(dialog->windowTitle());
            arm(0);
            QMetaObject::invokeMethod(dialog, "reject");
            return;
        }
        const DialogStep step = steps.takeFirst();
        check(dialog, step);
        if (!step.select.isEmpty())
            dialog->selectFile(step.select);
        // Armed before answering: accepting a save over a file asks first.
        arm(0);
        if (step.accept && step.force)
            QMetaObject::invokeMethod(dialog, "done", Q_ARG(int, QDialog::Accepted));
        else
            QMetaObject::invokeMethod(dialog, step.accept ? "accept" : "reject");
        if (step.after)
            step.after();
    }

    void answerQuestion(QMessageBox *box)
    {
        arm(0);
        if (steps.isEmpty() || !steps.first().question) {
            problems << QStringLiteral("unexpected question: %1").arg(box->text());
            box->reject();
            return;
        }
        const DialogStep step = steps.takeFirst();
        const QString where = QStringLiteral("question \"%1\": ").arg(box->text());
        if (box->standardButtons() != (QMessageBox::Yes | QMessageBox::No))
            problems << where + QStringLiteral("buttons %1").arg(int(box->standardButtons()));
        if (box->defaultButton() != box->button(QMessageBox::No))
            problems << where + QStringLiteral("Yes is the default");
        for (const QString &name : step.mentions)
            if (!box->text().contains(name))
                problems << where + QStringLiteral("does not name %1").arg(name);
        for (const QString &name : step.omits)
            if (box->text().contains(name))
                problems << where + QStringLiteral("names %1").arg(name);
        if (step.accept) {
            box->button(QMessageBox::Yes)->click();
        } else {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(box, &escape);
            if (box->isVisible()) {
                problems << where + QStringLiteral("Escape did not close it");
                box->reject();
            } else if (box->clickedButton() != box->button(QMessageBox::No)) {
                problems << where + QStringLiteral("Escape did not answer No");
            }
        }
        if (step.after)
            step.after();
    }

    void check(QFileDialog *dialog, const DialogStep &step)
    {
        const QString where = QStringLiteral("dialog \"%1\": ").arg(step.title);
        if (dialog->windowTitle() != step.title)
            problems << where + QStringLiteral("shown as \"%1\"").arg(dialog->windowTitle());
        if (dialog->fileMode() != step.fileMode)
            problems << where + QStringLiteral("file mode %1").arg(int(dialog->fileMode()));
        if (dialog->acceptMode() != step.acceptMode)
            problems << where + QStringLiteral("accept mode %1").arg(int(dialog->acceptMode()));
        if (dialog->viewMode() != QFileDialog::Detail)
            problems << where + QStringLiteral("view mode %1").arg(int(dialog->viewMode()));
        // A dialog given no filter shows Qt's own.
        const QString filter = step.filter.isEmpty() ? QFileDialog::tr("All Files (*)") : step.filter;
        if (dialog->nameFilters() != QStringList{filter})
            problems << where + QStringLiteral("name filters %1").arg(dialog->nameFilters().join('|'));
        if (!dialog->defaultSuffix().isEmpty())
            problems << where + QStringLiteral("default suffix %1").arg(dialog->defaultSuffix());
        if (dialog->parentWidget() != owner)
            problems << where + QStringLiteral("not a child of the main window");
    }

    QWidget *owner;
    QList<DialogStep> steps;
    QPointer<QFileDialog> last;
    int stuck = 0;
};

// Triggers one menu entry and answers its dialogs; returns every problem seen
// (empty when the command showed exactly the expected dialogs).
inline QStringList runCommand(QuarnExplorer &window, const QString &menu, const QString &action,
                              const QList<DialogStep> &steps = {}, int *confirmations = nullptr)
{
    QAction *entry = findAction(window, menu, action);
    if (!entry)
        return {QStringLiteral("no action \"%1\" in menu \"%2\"").arg(action, menu)};
    DialogDriver driver(&window, steps);
    entry->trigger();
    if (confirmations)
        *confirmations = driver.confirmations;
    return driver.problems + driver.unanswered();
}

#endif
