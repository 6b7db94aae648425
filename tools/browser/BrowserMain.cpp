// kavex-browser: opens one page in the QtWebKit engine with JavaScript and NPAPI plug-ins on, prints its
// console messages and exits with the verdict the page gives in its title. See `kavex-browser --help`.

#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QWebSettings>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "BrowserExitStatus.h"
#include "BrowserOptions.h"
#include "PageRun.h"

namespace {

// Qt aborts the process when the display cannot be opened; asked first, the browser can say so and exit.
// The connection stays open until Qt has its own: an X server resets when its last client leaves, and
// refuses new connections while it does.
struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using DisplayConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

DisplayConnection openDisplay() {
  DisplayConnection connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get()) != 0) connection.reset();
  return connection;
}

// A file path may carry a query or fragment for the page ("demo/index.html?scripted=1").
std::optional<QUrl> pageUrl(const QString& page) {
  if (page.contains(QLatin1String("://")) || page.startsWith(QLatin1String("about:")) ||
      page.startsWith(QLatin1String("data:")))
    return QUrl(page);
  if (QFileInfo(page).isFile()) return QUrl::fromLocalFile(QFileInfo(page).absoluteFilePath());
  static const QRegularExpression queryOrFragment(QStringLiteral("[?#]"));
  const int cut = page.indexOf(queryOrFragment);
  if (cut <= 0 || !QFileInfo(page.left(cut)).isFile()) return std::nullopt;
  return QUrl(QUrl::fromLocalFile(QFileInfo(page.left(cut)).absoluteFilePath()).toString() + page.mid(cut));
}

}  // namespace

int main(int argc, char** argv) {
  const BrowserOptionsResult parsed = parseBrowserOptions(argc, argv);
  if (!parsed.options) {
    (void)std::fputs(parsed.message.c_str(), parsed.exitStatus == 0 ? stdout : stderr);
    return parsed.exitStatus;
  }
  const BrowserOptions& options = *parsed.options;

  // The engine embeds plug-ins only on X11, and crashes on Qt's offscreen platform once a plug-in instance is
  // made; headless runs use Xvfb.
  if (std::getenv("DISPLAY") == nullptr) {  // NOLINT(concurrency-mt-unsafe): no other thread yet
    (void)std::fputs("kavex-browser: no X display ($DISPLAY); run it under Xvfb for a headless run\n",
                     stderr);
    return kExitNoDisplay;
  }
  DisplayConnection display = openDisplay();
  if (!display) {
    (void)std::fprintf(stderr, "kavex-browser: cannot open the X display %s\n",
                       std::getenv("DISPLAY"));  // NOLINT(concurrency-mt-unsafe): no other thread yet
    return kExitNoDisplay;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  // Pages here need no OpenGL; without it no GL driver is loaded (and none unloaded again at exit, which the
  // leak checker of the sanitizer build could not account for).
  if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
  // Plug-ins run their work as GLib sources on the default main context; Qt's own dispatcher never runs them.
  qunsetenv("QT_NO_GLIB");
  // The engine reads its plug-in folders once, when the first page is made.
  if (!options.pluginPaths.empty()) {
    QStringList folders;
    for (const std::string& folder : options.pluginPaths)
      folders << QDir(QString::fromStdString(folder)).absolutePath();
    qputenv("QTWEBKIT_PLUGIN_PATH", folders.join(QLatin1Char(':')).toLocal8Bit());
  }

  QApplication application(argc, argv);
  display.reset();
  // The engine's user agent names the application: "... (KHTML, like Gecko) kavex-browser/1.0.0 Version/...".
  QApplication::setApplicationName(QStringLiteral("kavex-browser"));
  QApplication::setApplicationVersion(QStringLiteral(KAVEX_BROWSER_VERSION));
  const std::optional<QUrl> url = pageUrl(QString::fromStdString(options.page));
  if (!url) {
    (void)std::fprintf(stderr, "kavex-browser: no such page: %s\n", options.page.c_str());
    return kExitLoadFailed;
  }
  QWebSettings::globalSettings()->setAttribute(QWebSettings::PluginsEnabled, true);
  QWebSettings::globalSettings()->setAttribute(QWebSettings::JavascriptEnabled, true);

  // The page, and with it every plug-in instance, is destroyed before the application.
  auto run = std::make_unique<PageRun>(options, *url);
  QObject::connect(&application, &QApplication::lastWindowClosed, &application,
                   [&run] { QApplication::exit(run->exitStatusOnClose()); });
  run->start();
  const int status = QApplication::exec();
  run.reset();
  return status;
}
