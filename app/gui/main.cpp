// ostrelan-gui: the windowed host. It loads the CT plug-in as the command-line host does, opens native
// data files into its data model and offers the plug-in's catalogue in its menus.
//
//   ostrelan-gui [FILE.ost ...] [--open ID] [--screenshot OUT.png]
//
// --open opens the algorithm of the catalogue id ("CT.Reconstruction", or "Reconstruction" when only one
// entry ends so) on the data of the first file, in its panel; an id of no entry exits with code 2 before
// the window shows, a panel that cannot open on the data makes the exit code 1.
// --screenshot writes the whole screen once the window shows, then quits (exit code 1 when the picture
// cannot be taken or written).

#include "app/ExitCode.h"
#include "app/PluginHost.h"

#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/FactoryRegistry.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
	const char* const kUsage = "usage: ostrelan-gui [FILE.ost ...] [--open ID] [--screenshot OUT.png]\n";

	struct Arguments
	{
		std::vector<QString> files;
		std::optional<QString> screenshot;
		std::optional<std::string> open;
	};

	/// The full catalogue id of the given one: itself when an entry has it, else the one entry whose id
	/// ends in "." + id; empty when there is none or more than one.
	std::string resolveId(const std::string& id)
	{
		std::vector<std::string> matches;
		for (Ostrelan::AlgorithmFactory* factory : Ostrelan::FactoryRegistry::get().algorithmFactories())
			for (const Ostrelan::AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
			{
				if (d.id == id)
					return id;
				if (d.id.size() > id.size() && d.id.compare(d.id.size() - id.size(), id.size(), id) == 0 &&
					d.id[d.id.size() - id.size() - 1] == '.')
					matches.push_back(d.id);
			}
		return matches.size() == 1 ? matches.front() : std::string();
	}

	/// The program's own arguments (QApplication has taken its own, such as -platform, before).
	std::optional<Arguments> parse(const QStringList& args, std::string& error)
	{
		Arguments parsed;
		for (int i = 1; i < args.size(); ++i)
		{
			const QString& a = args[i];
			if (a == "--screenshot")
			{
				if (i + 1 >= args.size() || args[i + 1].startsWith("--"))
				{
					error = "--screenshot needs an output file";
					return std::nullopt;
				}
				parsed.screenshot = args[++i];
			}
			else if (a == "--open")
			{
				if (i + 1 >= args.size() || args[i + 1].startsWith("--"))
				{
					error = "--open needs an algorithm id";
					return std::nullopt;
				}
				parsed.open = args[++i].toStdString();
			}
			else if (a.startsWith("--"))
			{
				error = "unknown option " + a.toStdString();
				return std::nullopt;
			}
			else
				parsed.files.push_back(a);
		}
		return parsed;
	}

	/// Pixels of two grabs that differ (a blinking caret changes a few dozen).
	int differingPixels(const QImage& a, const QImage& b)
	{
		if (a.size() != b.size())
			return a.width() * a.height();
		int count = 0;
		for (int y = 0; y < a.height(); ++y)
		{
			const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
			const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
			for (int x = 0; x < a.width(); ++x)
				count += p[x] != q[x];
		}
		return count;
	}

	/// Writes a picture of the screen once the window shows and has finished drawing, then quits: the
	/// window is exposed and the screen stands still (but for a caret's blink) over three grabs spanning at
	/// least 300 ms. A loaded machine (or an unoptimised build) takes long to lay out and paint every dock,
	/// so it waits for that state, not for a fixed time, up to two minutes; a window that is shown but never
	/// stands still that long is written as it last was, with a note saying so.
	void takeScreenshotWhenShown(QWidget& window, const QString& file, int& exitCode)
	{
		constexpr qint64 kLatestMs = 120000;
		constexpr qint64 kStillMs = 300;
		constexpr int kCaretPixels = 40;
		struct Watch
		{
			QElapsedTimer clock;
			QImage previous;
			qint64 stillSince = -1;
			int stillGrabs = 0;
		};
		auto* timer = new QTimer(&window);
		auto watch = std::make_shared<Watch>();
		watch->clock.start();
		QObject::connect(timer, &QTimer::timeout, &window, [&window, timer, watch, file, &exitCode]() {
			const bool exposed = window.windowHandle() && window.windowHandle()->isExposed();
			QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
			QImage grab;
			if (exposed && screen)
				grab = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
			const qint64 now = watch->clock.elapsed();
			if (!grab.isNull())
			{
				if (watch->previous.isNull() || differingPixels(grab, watch->previous) > kCaretPixels)
				{
					watch->stillSince = now;
					watch->stillGrabs = 0;
				}
				else
					++watch->stillGrabs;
				watch->previous = grab;
			}
			const bool still = !grab.isNull() && watch->stillGrabs >= 2 && now - watch->stillSince >= kStillMs;
			const bool late = now > kLatestMs;
			if (!still && !late)
				return;
			timer->stop();
			if (watch->previous.isNull())
			{
				std::cerr << "ostrelan-gui: the window did not show within " << kLatestMs / 1000 << " s\n";
				exitCode = Ostrelan::App::Exit::FailedStep;
			}
			else
			{
				if (!still)
					std::cerr << "ostrelan-gui: the window was still drawing after " << kLatestMs / 1000
							  << " s; the picture shows it as it last was\n";
				if (!watch->previous.save(file, "PNG"))
				{
					std::cerr << "ostrelan-gui: cannot write \"" << file.toStdString() << "\"\n";
					exitCode = Ostrelan::App::Exit::FailedStep;
				}
				else
					std::cout << "wrote " << file.toStdString() << " (" << watch->previous.width() << " x "
							  << watch->previous.height() << ")\n";
			}
			QApplication::exit(exitCode);
		});
		timer->start(100);
	}
}

int main(int argc, char** argv)
{
	QApplication app(argc, argv);
	QApplication::setOrganizationName("Ostrelan");
	QApplication::setApplicationName("ostrelan-gui");
	std::string error;
	const std::optional<Arguments> args = parse(QApplication::arguments(), error);
	if (!args)
	{
		std::cerr << "ostrelan-gui: " << error << "\n" << kUsage;
		return Ostrelan::App::Exit::RefusedArgument;
	}

	// The session outlives the window: the window's panels and algorithms run the plug-in's code.
	Ostrelan::App::PluginHost host;
	const bool loaded = host.loadPlugin();
	if (!loaded)
		std::cerr << "ostrelan-gui: " << host.error() << "\n";

	Ostrelan::MainWindowBase window;
	window.setWindowTitle("Ostrelan");
	window.createAlgorithmMenus();
	int exitCode = Ostrelan::App::Exit::Success;
	std::vector<Ostrelan::Data*> firstFile;
	for (const QString& file : args->files)
	{
		const int before = window.dataModel()->size();
		if (!window.openFile(file))
			std::cerr << "ostrelan-gui: " << window.lastError().toStdString() << "\n";
		else if (firstFile.empty())
			for (int row = before; row < window.dataModel()->size(); ++row)
				firstFile.push_back(window.dataModel()->dataAt(row));
	}
	// A panel that was asked for and could not open ends the program with a failure code: an id that
	// names no entry is refused like a bad argument, before the window shows.
	bool openFailed = false;
	if (args->open)
	{
		const std::string id = resolveId(*args->open);
		window.selectData(firstFile);
		if (id.empty())
		{
			std::cerr << "ostrelan-gui: no catalogue entry \"" << *args->open << "\"\n";
			return Ostrelan::App::Exit::RefusedArgument;
		}
		if (!window.openAlgorithm(id))
		{
			std::cerr << "ostrelan-gui: " << window.lastError().toStdString() << "\n";
			openFailed = true;
		}
	}
	if (!loaded)
		window.showStatus(QString("The plug-in is not loaded: %1").arg(QString::fromStdString(host.error())));
	window.show();
	if (args->screenshot)
		takeScreenshotWhenShown(window, *args->screenshot, exitCode);
	const int result = app.exec();
	const int code = args->screenshot ? exitCode : result;
	return code == Ostrelan::App::Exit::Success && openFailed ? Ostrelan::App::Exit::FailedStep : code;
}
