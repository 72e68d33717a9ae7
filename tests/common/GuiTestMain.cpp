// The test main of the GUI test programs: the host's GL context as in every test program, plus a
// QApplication on Qt's off-screen platform (no display needed; QTest events drive the widgets), with
// QSettings written into a temporary folder of its own.

#include "host/core/LeakCheck.h"
#include "host/core/Log.h"
#include "host/gl/Context.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

int main(int argc, char** argv)
{
	::testing::InitGoogleTest(&argc, argv);
	Ostrelan::Log::setConsoleOutput(false);
	std::unique_ptr<Ostrelan::GL::Context> context;
	try
	{
		context = std::make_unique<Ostrelan::GL::Context>();
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "No OpenGL context for the tests: %s\n", e.what());
	}
	// The off-screen platform unless the run asks for another one (a developer watching under X).
	if (!std::getenv("QT_QPA_PLATFORM"))
		setenv("QT_QPA_PLATFORM", "offscreen", 1);
	QStandardPaths::setTestModeEnabled(true);
	QCoreApplication::setOrganizationName("OstrelanTests");
	QCoreApplication::setApplicationName("gui-tests");
	QTemporaryDir settingsDir;
	// Qt wants a private runtime folder; a fresh temporary one is private.
	QTemporaryDir runtimeDir;
	if (!std::getenv("XDG_RUNTIME_DIR"))
		setenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit().constData(), 1);
	QSettings::setDefaultFormat(QSettings::IniFormat);
	QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
	int result = 0;
	{
		QApplication app(argc, argv);
		result = RUN_ALL_TESTS();
	}
	context.reset();
	Ostrelan::checkLeaksNow();
	return result;
}
