// The prompts and the profile open panel under a real X server: their texts,
// buttons, first field and keys, what TrayApp returns after Save, Cancel and
// Escape, the panel's type rule and cancelling. Most cases drive the dialog
// in-process from a timer; one of each is typed into the window as a person
// would (xdotool). Screenshots land in the build tree's screenshots/.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/trayapp.h"
#include "tests/client/tray/vpntray/support.h"
#include "tests/support/testing/events.h"
#include "tests/support/testing/scratch_dir.h"

// The process environment, passed to spawned programs so that xdotool and import see the same
// display.
extern char** environ;

namespace qirna::vpntray {
namespace {

using namespace std::chrono_literals;
using qirna::testing::ProcessEventsUntil;

// Runs `act` once the modal dialog is up and has the keyboard, from the
// main thread's event loop (the dialog's own, since it is modal). Ends with
// the scope, so that it never acts on a later test's dialog.
class WhenModal {
 public:
  // The elapsed timer starts with the watcher, which bounds how long the wait for keyboard focus
  // lasts.
  explicit WhenModal(std::function<void(QDialog*)> act) : act_(std::move(act)) {
    started_.start();
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible()) return;
      // Waits until the dialog is the active window so that key events reach it; after 5 s it acts
      // anyway, and the checks inside act_ report the missing focus.
      if (QApplication::activeWindow() != dialog && started_.elapsed() < 5000) return;
      // Stopped before act_ so that the dialog is acted on once, even if act_ spins a nested event
      // loop.
      poll_.stop();
      act_(dialog);
    });
    poll_.start(10);
  }

 private:
  std::function<void(QDialog*)> act_;
  QElapsedTimer started_;
  QTimer poll_;
};

// Closes a modal dialog still open after `ms`, so that a stuck test ends.
class Watchdog {
 public:
  // The dialog is rejected, which returns control to the blocked call and lets the test end with a
  // recorded failure instead of hanging.
  explicit Watchdog(int ms) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [] {
      if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        ADD_FAILURE() << "a dialog was still open";
        dialog->reject();
      }
    });
    timer_.start(ms);
  }

 private:
  QTimer timer_;
};

// Key presses carrying the text, one a character (QTest's own typing knows
// only ASCII).
void TypeInto(QWidget* widget, const std::string& utf8) {
  // One key event per QChar, each carrying that character as its text.
  for (const QChar ch : QString::fromStdString(utf8))
    QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

QPushButton* Button(QDialog* dialog, const QString& text) {
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

QString LabelText(QDialog* dialog, const char* name) {
  auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
  // "<missing>" turns a missing label into a visible mismatch in EXPECT_EQ instead of a null
  // dereference.
  return label ? label->text() : QStringLiteral("<missing>");
}

void Save(QWidget* widget, const std::string& name) {
  const std::string path = testing::ScreenshotDir() + "/" + name;
  // The widget is rendered into an image under ScreenshotDir(); a failed save is a test failure
  // naming the path.
  EXPECT_TRUE(widget->grab().save(QString::fromStdString(path))) << path;
}

// A program run to the end; its exit status.
int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  // argv points into `args`, which is taken by value and lives until the program has been waited
  // for.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]; -1 when the spawn fails.
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 also when the program ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The dialog's window as xdotool finds it, focused; false when it never
// showed.
bool FocusDialogWindow() {
  // xdotool waits (--sync) for a visible window of this process and focuses it; timeout stops the
  // wait after 20 s with a non-zero status, giving false.
  return RunProgram({"timeout", "20", "xdotool", "search", "--sync", "--all", "--onlyvisible",
                     "--pid", std::to_string(::getpid()), "--name", "", "windowfocus", "--sync"}) ==
         0;
}

void Type(const std::string& text) {
  // 20 ms between keystrokes.
  RunProgram({"xdotool", "type", "--delay", "20", text});
}
void Key(const std::string& key) {
  // Takes a key name or combination, such as "ctrl+a".
  RunProgram({"xdotool", "key", key});
}

// ---- prompts ----

enum class Prompt { Credentials, Password };
// The first two accept the dialog; the last two dismiss it.
enum class Answer { ConfirmButton, ReturnKey, CancelButton, EscapeKey };

struct PromptCase {
  const char* name;
  Prompt prompt;
  Answer answer;
  // Only the credentials prompt takes a username.
  std::string given;     // username passed in
  std::string username;  // typed
  std::string password;  // typed
  Credentials expected;
};

void PrintTo(const PromptCase& c, std::ostream* out) {
  *out << c.name;
}

class PromptTest : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PromptTest, ReturnsWhatTheAnswerGives) {
  const PromptCase& c = GetParam();
  const bool credentials = c.prompt == Prompt::Credentials;
  const QString first = credentials ? QStringLiteral("Save") : QStringLiteral("Decrypt");

  // The driver must exist before the blocking prompt call; it runs from the prompt's own event
  // loop once the dialog has focus.
  WhenModal driver([&](QDialog* alert) {
    EXPECT_EQ(QApplication::activeWindow(), alert) << "the alert is not in front";
    EXPECT_EQ(LabelText(alert, "messageText"),
              credentials ? "Enter your username and password." : "Enter the identity password.");
    EXPECT_EQ(LabelText(alert, "informativeText"),
              credentials ? "Your credentials will be used to connect to VPN servers."
                          : "The PKCS12 client identity is encrypted with a password.");
    QPushButton* confirm = Button(alert, first);
    QPushButton* cancel = Button(alert, QStringLiteral("Cancel"));
    ASSERT_NE(confirm, nullptr);
    ASSERT_NE(cancel, nullptr);
    // Being the default button is what makes Return in the password field accept.
    EXPECT_TRUE(confirm->isDefault());
    EXPECT_EQ(cancel->shortcut(), QKeySequence(Qt::Key_Escape));

    // The field with tag 1 has the keyboard; the given username is not shown.
    auto* username = alert->findChild<QLineEdit*>(QStringLiteral("usernameField"));
    auto* password = alert->findChild<QLineEdit*>(QStringLiteral("passwordField"));
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    QWidget* focused = QApplication::focusWidget();
    if (credentials) {
      ASSERT_NE(username, nullptr);
      EXPECT_EQ(focused, username);
      EXPECT_EQ(username->text(), "");
    } else {
      EXPECT_EQ(username, nullptr);
      EXPECT_EQ(focused, password);
    }
    // Only CredentialsSavedEmpty and PasswordDecryptedEmpty match, giving one screenshot per
    // prompt kind, taken before anything is typed.
    if (c.answer == Answer::ConfirmButton && c.username.empty() && c.password.empty())
      Save(alert, credentials ? "credentials.png" : "identity.png");

    if (credentials) {
      TypeInto(focused, c.username);
      // Tab must move the focus from the username field to the password field.
      QTest::keyClick(focused, Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), password);
    }
    TypeInto(password, c.password);
    switch (c.answer) {
      case Answer::ConfirmButton:
        QTest::mouseClick(confirm, Qt::LeftButton);
        break;
      case Answer::ReturnKey:
        QTest::keyClick(password, Qt::Key_Return);
        break;
      case Answer::CancelButton:
        QTest::mouseClick(cancel, Qt::LeftButton);
        break;
      case Answer::EscapeKey:
        QTest::keyClick(alert, Qt::Key_Escape);
        break;
    }
  });
  // Declared after the driver, so a prompt the driver never answers is closed after 20 s.
  Watchdog watchdog(20000);

  TrayApp app;
  // Each prompt method blocks in its modal dialog until the driver or the watchdog closes it.
  if (credentials) {
    auto result = app.PromptForCredentials(c.given);
    // Every case expects a value, cancelled ones included: cancelling gives the given username and
    // an empty password.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->username, c.expected.username);
    EXPECT_EQ(result->password, c.expected.password);
  } else {
    auto result = app.PromptForPassword();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected.password);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PromptTest,
    ::testing::Values(
        // Save with both fields empty: two empty texts, not the given name.
        PromptCase{"CredentialsSavedEmpty",
                   Prompt::Credentials,
                   Answer::ConfirmButton,
                   "bob",
                   "",
                   "",
                   {"", ""}},
        PromptCase{"CredentialsSaved",
                   Prompt::Credentials,
                   Answer::ConfirmButton,
                   "bob",
                   "alice",
                   "s3cret",
                   {"alice", "s3cret"}},
        PromptCase{"CredentialsReturnKey",
                   Prompt::Credentials,
                   Answer::ReturnKey,
                   "bob",
                   "Z\xC3\xBCrich",
                   "p\xC3\xA4ss",
                   {"Z\xC3\xBCrich", "p\xC3\xA4ss"}},
        // Cancel: the given username and an empty password.
        PromptCase{"CredentialsCancelled",
                   Prompt::Credentials,
                   Answer::CancelButton,
                   "bob",
                   "alice",
                   "s3cret",
                   {"bob", ""}},
        PromptCase{"CredentialsEscaped",
                   Prompt::Credentials,
                   Answer::EscapeKey,
                   "bob",
                   "alice",
                   "s3cret",
                   {"bob", ""}},
        PromptCase{"PasswordDecryptedEmpty",
                   Prompt::Password,
                   Answer::ConfirmButton,
                   "",
                   "",
                   "",
                   {"", ""}},
        PromptCase{"PasswordDecrypted",
                   Prompt::Password,
                   Answer::ConfirmButton,
                   "",
                   "",
                   "p12 pass",
                   {"", "p12 pass"}},
        PromptCase{
            "PasswordCancelled", Prompt::Password, Answer::CancelButton, "", "", "typed", {"", ""}},
        PromptCase{
            "PasswordEscaped", Prompt::Password, Answer::EscapeKey, "", "", "typed", {"", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PromptTypedTest, APersonTypesIntoTheCredentialsPrompt) {
  // A second thread types with xdotool while the main thread is blocked in the prompt.
  std::thread person([] {
    // If the window never shows, nothing is typed; the watchdog then closes the prompt and the
    // expectations fail.
    if (!FocusDialogWindow()) return;
    Type("alice");
    Key("Tab");
    Type("s3cret");
    // import captures the whole root window before Return submits the prompt.
    RunProgram({"import", "-window", "root", testing::ScreenshotDir() + "/credentials-typed.png"});
    // Return presses the default Save button.
    Key("Return");
  });
  Watchdog watchdog(30000);
  TrayApp app;
  auto result = app.PromptForCredentials("bob");
  // Joined only after the prompt has returned, that is, after Return was typed.
  person.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->username, "alice");
  EXPECT_EQ(result->password, "s3cret");
}

// ---- the open panel ----

class OpenPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.Path();
    // Three files, only one with the profile extension, plus a subdirectory, so that the filter
    // and directory listing can be checked.
    for (const char* name : {"work.qirnaprofile", "notes.txt", "profile.json"})
      std::ofstream(dir_ + "/" + name) << "{}";
    ::mkdir((dir_ + "/archive").c_str(), 0755);
  }

  qirna::testing::ScratchDir scratch_;
  std::string dir_;
};

TEST_F(OpenPanelTest, OffersOnlyProfilesAndRefusesOtherFilesTypedIn) {
  const QString dir = QString::fromStdString(dir_);
  WhenModal driver([&](QDialog* dialog) {
    auto* panel = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), "Select a file...");
    EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFile);  // no directories
    EXPECT_EQ(panel->nameFilters(), QStringList{"Configuration profile (*.qirnaprofile)"});

    // What the listing shows: the profile and the directory to go into.
    panel->setDirectory(dir);
    // The panel's file-system model, found among its children.
    auto* model = panel->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    auto shown = [&] {
      QStringList names;
      const QModelIndex parent = model->index(dir);
      for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        // Names that fail the filter stay in the model but disabled, so only enabled entries count
        // as shown.
        if (model->flags(index) & Qt::ItemIsEnabled) names << model->fileName(index);
      }
      names.sort();
      return names;
    };
    // The model fills in the background; the wait lasts until at least the two expected entries
    // are present.
    EXPECT_TRUE(ProcessEventsUntil([&] { return shown().size() >= 2; }));
    EXPECT_EQ(shown(), (QStringList{"archive", "work.qirnaprofile"}));
    Save(panel, "file-dialog.png");

    // A file of another type, named in full, is not accepted.
    auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(dir + "/notes.txt");
    // Typing a full path makes it the selection even though it fails the filter.
    EXPECT_EQ(panel->selectedFiles(), QStringList{dir + "/notes.txt"});
    static_cast<QDialog*>(panel)->accept();
    // accept() with a name outside the filter leaves the panel open.
    EXPECT_TRUE(panel->isVisible());
    name->setText(dir + "/work.qirnaprofile");
    // The profile passes the filter and ends the modal panel, so openFileDialog returns this path.
    static_cast<QDialog*>(panel)->accept();
  });
  Watchdog watchdog(20000);
  // Blocks in the panel; returns the chosen path, or null when it is cancelled.
  const char* path = openFileDialog();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), dir_ + "/work.qirnaprofile");
}

TEST_F(OpenPanelTest, CancelledPanelGivesNoPath) {
  // Both ways of dismissing; the driver and the watchdog live for one iteration each, so they end
  // before the next panel opens.
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    WhenModal driver([&](QDialog* dialog) {
      // A name already typed must not turn a cancel into a path.
      dialog->findChild<QLineEdit*>()->setText(QStringLiteral("work.qirnaprofile"));
      if (escape) {
        QTest::keyClick(dialog, Qt::Key_Escape);
      } else {
        QPushButton* cancel = Button(dialog, QStringLiteral("Cancel"));
        ASSERT_NE(cancel, nullptr);
        QTest::mouseClick(cancel, Qt::LeftButton);
      }
    });
    Watchdog watchdog(20000);
    EXPECT_EQ(openFileDialog(), nullptr);
  }
}

TEST_F(OpenPanelTest, APersonTypesAPathIntoThePanel) {
  const std::string notes = dir_ + "/notes.txt";
  const std::string profile = dir_ + "/work.qirnaprofile";
  std::thread person([&] {
    if (!FocusDialogWindow()) return;
    // The name field has the keyboard: another type first, which stays.
    Type(notes);
    // Return on notes.txt does not close the panel and leaves the text in place, so ctrl+a selects
    // it to be replaced.
    Key("Return");
    Key("ctrl+a");
    Type(profile);
    RunProgram({"import", "-window", "root", testing::ScreenshotDir() + "/file-dialog-typed.png"});
    Key("Return");
  });
  Watchdog watchdog(30000);
  const char* path = openFileDialog();
  person.join();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), profile);
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The application object is created once, before any test opens a dialog.
  initNSApp();
  // The prompts show the application's image, as the running tray does.
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/AppIcon.png")));
  return RUN_ALL_TESTS();
}
