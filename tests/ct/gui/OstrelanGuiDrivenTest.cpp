// ostrelan-gui driven from outside, as a person drives it, on a private X server: keys and pointer events
// sent with xdotool open CT › CT Reconstruction through the menu on a small scan, set a 128³ grid in the
// panel, choose SART and MLEM in turn on a large grid and cancel each with one click once the bar of
// its first pass has moved, back to FDK on 128³ press Compute (the window keeps painting while the run
// goes), step the axial slice with Page Up/Down and the arrows while a panel's field has the focus,
// scroll the panels past that field with the
// wheel once it has lost the focus, scroll the slice with the wheel, window it with a right-drag, point
// at a voxel, save the result through File › Save; then run the cone-beam simulation on the result and
// open the geometry panel on the scan, each from the menu on its row of the Data list; start the 2D-3D
// registration on the scan and the result and the geometry self-calibration on the scan, each cancelled
// with a click (the first once its bar has moved, the second once its first inner reconstruction has
// finished and is being scored), and see neither add a row; and quit, answering
// the question about the results in no file. The screen is read from the server's frame buffer, the
// program's log from its standard error. The key strokes that reach the menu entries and the panels'
// fields are found first on a copy of the window (same menus, same panels, same focus order), so that the
// test follows the catalogue and the panels as they change; the copy is made in a fresh run of this
// program, whose catalogue is the one the window has, not one that earlier tests of this process loaded
// and unloaded.

#include "tests/common/CapturedCommand.h"
#include "tests/common/XvfbServer.h"

#include "host/core/PluginManager.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QMenu>
#include <QFontMetrics>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QToolButton>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Ostrelan;
using Ostrelan::TestSupport::XvfbServer;

namespace
{
	const std::string kDrivenBin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
	const std::string kDrivenLibrary = std::string(OSTRELAN_BINARY_DIR) + "/lib/libOstrelanCT.so";
	const std::string kDrivenScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	const char* const kXdotool = "/usr/bin/xdotool";

	/// What the command printed (standard output and error); its exit code in `exitCode`.
	std::string shellOutput(const std::string& command, int& exitCode)
	{
		std::string output;
		exitCode = TestSupport::runCaptured(command, output);
		return output;
	}

	/// The whole file in one read.
	std::string readText(const std::string& file)
	{
		std::ifstream in(file, std::ios::binary);
		in.seekg(0, std::ios::end);
		const std::streamoff size = in.tellg();
		if (size <= 0)
			return {};
		std::string text(size_t(size), '\0');
		in.seekg(0);
		in.read(text.data(), size);
		text.resize(size_t(in.gcount()));
		return text;
	}

	void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

	/// Waits until the condition holds, checking every 100 ms; false after the time is up.
	bool waitFor(const std::function<bool()>& condition, double seconds)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
		while (!condition())
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			sleepMs(100);
		}
		return true;
	}

	/// The window under test: the program started on the server, with its output in files.
	class Program
	{
	public:
		Program(const std::string& command, const std::string& display, const std::string& configFolder)
		{
			// `exec` leaves the program itself as the child, so that its exit code is the one seen here.
			const std::string line = "exec env DISPLAY=" + display + " QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=" + configFolder + " " + command;
			const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
			if (posix_spawn(&m_pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
				m_pid = -1;
		}
		~Program()
		{
			if (m_pid > 0)
			{
				::kill(m_pid, SIGKILL);
				::waitpid(m_pid, nullptr, 0);
			}
		}
		bool started() const { return m_pid > 0; }
		/// The exit code once the program ends within the time (0: has it ended?); nothing while it still runs.
		std::optional<int> exitCode(double seconds)
		{
			waitFor(
				[&]() {
					int status = 0;
					if (m_code || m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) != m_pid)
						return m_code.has_value();
					m_pid = -1;
					m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
					return true;
				},
				seconds);
			return m_code;
		}

	private:
		pid_t m_pid = -1;
		std::optional<int> m_code;
	};

	/// The server's frame buffer file, mapped: the server maps the same file and draws into it, so a
	/// picture copies only the pixels it needs (the test reads a 5 MB file ten times a second; a read into
	/// a zero-filled string cost about a tenth of this program's processor time).
	class FrameBufferView
	{
	public:
		explicit FrameBufferView(const std::string& file)
		{
			const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
			if (fd < 0)
				return;
			struct stat info = {};
			if (::fstat(fd, &info) == 0 && info.st_size >= 100)
			{
				void* mapped = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
				if (mapped != MAP_FAILED)
				{
					m_bytes = static_cast<const unsigned char*>(mapped);
					m_size = size_t(info.st_size);
					m_device = info.st_dev;
					m_inode = info.st_ino;
				}
			}
			::close(fd);
		}

		/// The file's mapping, kept from one read to the next: a new mapping each time cost a page fault
		/// for every 4 kB read, which this virtual machine makes dear. Mapped anew when the file is another
		/// (a new server) or has another size, or was not yet a picture.
		static const FrameBufferView& of(const std::string& file)
		{
			static std::map<std::string, std::unique_ptr<FrameBufferView>> views;
			std::unique_ptr<FrameBufferView>& view = views[file];
			struct stat info = {};
			const bool exists = ::stat(file.c_str(), &info) == 0;
			if (!view || !view->valid() || !exists || view->m_size != size_t(info.st_size) || view->m_device != info.st_dev ||
				view->m_inode != info.st_ino)
				view = std::make_unique<FrameBufferView>(file);
			return *view;
		}
		~FrameBufferView()
		{
			if (m_bytes)
				::munmap(const_cast<unsigned char*>(m_bytes), m_size);
		}
		FrameBufferView(const FrameBufferView&) = delete;
		FrameBufferView& operator=(const FrameBufferView&) = delete;

		/// XWD: a big-endian header, a colour table, then rows of 32-bit pixels in the server's byte
		/// order. False when the file is not (yet) such a picture of 32-bit pixels.
		bool valid() const
		{
			if (!m_bytes || field(11) != 32)
				return false;
			return pixelsOffset() + size_t(field(12)) * field(5) <= m_size;
		}
		uint32_t width() const { return field(4); }
		uint32_t height() const { return field(5); }
		/// The first pixel of row `y`; valid() and y < height().
		const unsigned char* row(uint32_t y) const { return m_bytes + pixelsOffset() + size_t(y) * field(12); }

	private:
		uint32_t field(int i) const
		{
			const unsigned char* p = m_bytes + 4 * i;
			return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
		}
		size_t pixelsOffset() const { return size_t(field(0)) + size_t(field(19)) * 12; }

		const unsigned char* m_bytes = nullptr;
		size_t m_size = 0;
		dev_t m_device = 0;
		ino_t m_inode = 0;
	};

	/// Reads the screen as the server holds it in its frame buffer file (blue first here) into `image`,
	/// over its own pixels when no other picture shares them: the waits read the screen ten times a second,
	/// and a new 5 MB picture each time cost this program most of its processor time in the sanitizer's
	/// allocator and the kernel's page faults. Null when the file is not (yet) a picture.
	void readScreenInto(const std::string& file, QImage& image)
	{
		const FrameBufferView& view = FrameBufferView::of(file);
		if (!view.valid())
		{
			image = QImage();
			return;
		}
		const QSize size(int(view.width()), int(view.height()));
		if (image.size() != size || image.format() != QImage::Format_RGB32 || !image.isDetached())
			image = QImage(size, QImage::Format_RGB32);
		for (uint32_t y = 0; y < view.height(); ++y)
			std::memcpy(image.scanLine(int(y)), view.row(y), size_t(view.width()) * 4);
	}

	QImage readScreen(const std::string& file)
	{
		QImage image;
		readScreenInto(file, image);
		return image;
	}

	/// The area of the picture, copied into `area`'s own pixels when no other picture shares them.
	void copyInto(const QImage& picture, const QRect& rect, QImage& area)
	{
		if (area.size() != rect.size() || area.format() != picture.format() || !area.isDetached())
			area = QImage(rect.size(), picture.format());
		const QRect inside = rect & picture.rect();
		if (inside != rect)
			area.fill(Qt::black);
		for (int y = inside.top(); y <= inside.bottom(); ++y)
			std::memcpy(area.scanLine(y - rect.top()) + size_t(inside.left() - rect.left()) * 4,
				picture.constScanLine(y) + size_t(inside.left()) * 4, size_t(inside.width()) * 4);
	}

	/// The window's rows of the frame buffer file as they are, for a cheap comparison while a run goes.
	std::vector<std::string> readRows(const std::string& file, const QRect& rect)
	{
		const FrameBufferView& view = FrameBufferView::of(file);
		if (!view.valid() || rect.left() < 0 || rect.top() < 0 || uint32_t(rect.right()) >= view.width() ||
			uint32_t(rect.bottom()) >= view.height())
			return {};
		std::vector<std::string> rows;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			rows.emplace_back(reinterpret_cast<const char*>(view.row(uint32_t(y))) + size_t(rect.left()) * 4, size_t(rect.width()) * 4);
		return rows;
	}

	/// A row's text, or the highlight of a selected row (the empty list is white, or light grey while a
	/// run holds the window still).
	bool rowPixel(QRgb c) { return std::max({qRed(c), qGreen(c), qBlue(c)}) < 120 || qBlue(c) > qRed(c) + 60; }

	bool darkPixel(QRgb c) { return std::max({qRed(c), qGreen(c), qBlue(c)}) < 40; }
	bool yellowPixel(QRgb c) { return qRed(c) > 150 && qGreen(c) > 150 && qBlue(c) < 100; }
	bool greyPixel(QRgb c)
	{
		return std::abs(qRed(c) - qGreen(c)) < 4 && std::abs(qGreen(c) - qBlue(c)) < 4 && qRed(c) > 20 && qRed(c) < 245;
	}

	int countYellow(const QImage& screen, const QRect& rect)
	{
		int n = 0;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			for (int x = rect.left(); x <= rect.right(); ++x)
				n += yellowPixel(screen.pixel(x, y));
		return n;
	}

	/// The axial slice view: the top-left view of the display, black around the yellowPixel volume box before
	/// anything is reconstructed. Found as the first long darkPixel run of a row near the window's top, then
	/// followed up and down along its left edge.
	QRect findAxialView(const QImage& screen, const QRect& window)
	{
		for (int y = window.top() + 40; y < window.top() + 160; y += 10)
		{
			int start = -1, gap = 0;
			for (int x = window.left(); x < window.left() + window.width() * 3 / 4; ++x)
			{
				const QRgb c = screen.pixel(x, y);
				if (darkPixel(c) || (start >= 0 && yellowPixel(c) && gap < 4))
				{
					if (start < 0)
						start = x;
					gap = darkPixel(c) ? 0 : gap + 1;
					continue;
				}
				if (start >= 0 && x - start >= 120)
				{
					const int left = start, right = x - 1, column = left + 1;
					int top = y, bottom = y;
					while (top > window.top() && darkPixel(screen.pixel(column, top - 1)))
						--top;
					while (bottom < window.bottom() && darkPixel(screen.pixel(column, bottom + 1)))
						++bottom;
					const QRect view(QPoint(left, top), QPoint(right, bottom));
					// The reconstruction panel's yellow volume box is drawn in it.
					if (bottom - top >= 100 && countYellow(screen, view) > 100)
						return view;
				}
				start = -1;
				gap = 0;
			}
		}
		return {};
	}

	int countPixels(const QImage& screen, const QRect& rect, bool (*accept)(QRgb))
	{
		int n = 0;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			for (int x = rect.left(); x <= rect.right(); ++x)
				n += accept(screen.pixel(x, y));
		return n;
	}

	int differingPixels(const QImage& a, const QImage& b, const QRect& rect)
	{
		int n = 0;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			for (int x = rect.left(); x <= rect.right(); ++x)
				n += a.pixel(x, y) != b.pixel(x, y);
		return n;
	}

	double meanGrey(const QImage& screen, const QRect& rect)
	{
		double sum = 0;
		int n = 0;
		for (int y = rect.top(); y <= rect.bottom(); ++y)
			for (int x = rect.left(); x <= rect.right(); ++x)
				if (const QRgb c = screen.pixel(x, y); !yellowPixel(c))
					sum += qGray(c), ++n;
		return n ? sum / n : 0.0;
	}

	/// The width of the text a progress bar shows (centred in it) as the screen has it: in each column of
	/// the bar's inside, a letter is a dark pixel over the light groove or a light one over the blue
	/// chunk. 0 when the bar shows no text.
	int barTextWidth(const QImage& screen, const QRect& bar)
	{
		const QRect inside = bar.adjusted(3, 3, -3, -3) & screen.rect();
		const auto chunk = [](QRgb c) { return qBlue(c) > qRed(c) + 60; };
		int first = -1, last = -1;
		for (int x = inside.left(); x <= inside.right(); ++x)
		{
			int chunkPixels = 0;
			for (int y = inside.top(); y <= inside.bottom(); ++y)
				chunkPixels += chunk(screen.pixel(x, y));
			const bool overChunk = 2 * chunkPixels > inside.height();
			bool letter = false;
			for (int y = inside.top(); y <= inside.bottom() && !letter; ++y)
			{
				const QRgb c = screen.pixel(x, y);
				const int brightest = std::max({qRed(c), qGreen(c), qBlue(c)});
				letter = overChunk ? !chunk(c) && brightest > 170 : brightest < 150;
			}
			if (letter)
			{
				first = first < 0 ? x : first;
				last = x;
			}
		}
		return first < 0 ? 0 : last - first + 1;
	}

	/// The pixels of a slice view's caption: its pale yellow text, not the blended edges of the letters.
	bool captionPixel(QRgb c) { return std::abs(qRed(c) - 255) < 40 && std::abs(qGreen(c) - 220) < 40 && std::abs(qBlue(c) - 120) < 50; }

	/// How well a slice view's caption on the screen matches the text, drawn as the views draw their
	/// captions (same font, same place): the overlap of their caption pixels over their union (0 to 1),
	/// the best over a few pixels around the view's corner as the screen shows it.
	double captionMatch(const QImage& screen, const QPoint& viewCorner, const QString& text)
	{
		const QSize size(240, 24);
		QImage drawn(size, QImage::Format_RGB32);
		drawn.fill(Qt::black);
		{
			QPainter painter(&drawn);
			painter.setFont(QApplication::font());
			QtHelpers::drawCaption(painter, drawn.rect(), text);
		}
		double best = 0.0;
		for (int dy = -3; dy <= 3; ++dy)
			for (int dx = -3; dx <= 3; ++dx)
			{
				int both = 0, either = 0;
				for (int y = 0; y < size.height(); ++y)
					for (int x = 0; x < size.width(); ++x)
					{
						const QPoint at = viewCorner + QPoint(x + dx, y + dy);
						const bool a = screen.rect().contains(at) && captionPixel(screen.pixel(at));
						const bool b = captionPixel(drawn.pixel(x, y));
						both += a && b;
						either += a || b;
					}
				if (either > 0)
					best = std::max(best, double(both) / either);
			}
		return best;
	}

	/// Where dark text on the screen within the area best matches the text drawn in the window's font (a
	/// status bar's message, a button's label): the overlap of their dark pixels over their union (0 to 1)
	/// and the centre of the text where it matches best.
	struct TextFound
	{
		double match = 0.0;
		QPoint centre;
	};

	TextFound findDarkText(const QImage& screen, const QRect& area, const QString& text)
	{
		const QFontMetrics metrics(QApplication::font());
		const QSize size(metrics.horizontalAdvance(text) + 2, metrics.height() + 2);
		QImage drawn(size, QImage::Format_RGB32);
		drawn.fill(Qt::white);
		{
			QPainter painter(&drawn);
			painter.setFont(QApplication::font());
			painter.setPen(Qt::black);
			painter.drawText(QRect(QPoint(1, 1), size - QSize(2, 2)), Qt::AlignLeft | Qt::AlignVCenter, text);
		}
		const auto dark = [](QRgb c) { return qGray(c) < 110; };
		// Both pictures as dark-or-not masks first: the search compares them at every position of the area.
		const QRect inside = area & screen.rect();
		std::vector<char> onScreen(size_t(std::max(0, inside.width() * inside.height())));
		for (int y = 0; y < inside.height(); ++y)
			for (int x = 0; x < inside.width(); ++x)
				onScreen[size_t(y * inside.width() + x)] = dark(screen.pixel(inside.left() + x, inside.top() + y));
		std::vector<char> onDrawn(size_t(size.width() * size.height()));
		for (int y = 0; y < size.height(); ++y)
			for (int x = 0; x < size.width(); ++x)
				onDrawn[size_t(y * size.width() + x)] = dark(drawn.pixel(x, y));
		TextFound best;
		for (int top = 0; top + size.height() <= inside.height(); ++top)
			for (int left = 0; left + size.width() <= inside.width(); ++left)
			{
				int both = 0, either = 0;
				for (int y = 0; y < size.height(); ++y)
				{
					const char* a = onScreen.data() + size_t((top + y) * inside.width() + left);
					const char* b = onDrawn.data() + size_t(y * size.width());
					for (int x = 0; x < size.width(); ++x)
					{
						both += a[x] && b[x];
						either += a[x] || b[x];
					}
				}
				if (either > 0 && double(both) / either > best.match)
					best = {double(both) / either, inside.topLeft() + QPoint(left + size.width() / 2, top + size.height() / 2)};
			}
		return best;
	}

	double darkTextMatch(const QImage& screen, const QRect& area, const QString& text) { return findDarkText(screen, area, text).match; }

	/// The driven window as the test sees it: its screen (the server's frame buffer), its log (its output
	/// files) and the keys and pointer sent to it. Every step waits for the state it needs, read off the
	/// screen or the log, with a generous deadline: a loaded machine stretches the waits, never the result.
	/// A wait that times out leaves in `missed()` which state was never seen, with the screen as it was.
	class DrivenWindow
	{
	public:
		/// Long enough for an unoptimised, sanitised window on a loaded core to repaint; a state that takes
		/// longer is taken as one that never comes.
		static constexpr double kSeconds = 60.0;
		/// At most the pixels a text field's caret changes when it blinks.
		static constexpr int kCaretPixels = 40;

		DrivenWindow(std::string display, std::string screenFile, std::vector<std::string> logFiles, std::string screens)
			: m_display(std::move(display))
			, m_screenFile(std::move(screenFile))
			, m_logFiles(std::move(logFiles))
			, m_screens(std::move(screens))
		{
		}

		QImage screen() const { return readScreen(m_screenFile); }

		std::string log() const
		{
			std::string text;
			for (const std::string& file : m_logFiles)
				text += readText(file);
			return text;
		}

		/// xdotool's output, empty when it failed.
		std::string xdotool(const std::string& args) const
		{
			int rc = 0;
			const std::string text = shellOutput("DISPLAY=" + m_display + " " + kXdotool + " " + args, rc);
			return rc == 0 ? text : std::string();
		}

		void keys(const std::vector<std::string>& names) const
		{
			std::string line = "key --delay 30";
			for (const std::string& k : names)
				line += " " + k;
			xdotool(line);
		}

		void moveTo(const QPoint& at) const { xdotool("mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y())); }

		/// One click of the button (1 left, 3 right, 4 and 5 the wheel) at the place.
		void clickAt(const QPoint& at, int button = 1) const
		{
			xdotool("mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click " + std::to_string(button));
		}

		/// The screen as it is, kept beside the other screenshots under a failure's name; the words that say where.
		std::string keepScreen(const std::string& name) const
		{
			const std::string file = m_screens + "/ostrelan-gui-driven-failed-" + name + ".png";
			screen().save(QString::fromStdString(file));
			return "the screen: " + file + "\n";
		}

		/// Reads the screen until the state shows on it; the last picture read in `last`. False after the
		/// seconds, with `missed()` naming the state.
		bool waitForScreen(const std::string& state, const std::function<bool(const QImage&)>& seen, double seconds = kSeconds, QImage* last = nullptr)
		{
			QImage picture;
			const bool ok = waitFor(
				[&]() {
					readScreenInto(m_screenFile, picture);
					return !picture.isNull() && seen(picture);
				},
				seconds);
			if (last)
				*last = picture;
			return ok || miss(state, seconds);
		}

		/// Waits until the log has the text after its first `from` characters.
		bool waitForLog(const std::string& text, size_t from = 0, double seconds = kSeconds)
		{
			return waitFor([&]() { return log().find(text, from) != std::string::npos; }, seconds) ||
				miss("the log line \"" + text + "\"", seconds);
		}

		/// Waits until the area differs from the picture in more than `pixels` pixels: the window drew what the
		/// step asked for.
		bool waitForChange(const std::string& state, const QImage& reference, const QRect& area, int pixels, double seconds = kSeconds,
			QImage* last = nullptr)
		{
			return waitForScreen(state, [&](const QImage& s) { return differingPixels(s, reference, area) > pixels; }, seconds, last);
		}

		/// Waits until the area shows the same picture, but for a field's blinking caret (a few pixels), in
		/// three reads in a row over at least a second: the window has drawn what it had to and stands still
		/// (after a step whose effect is not known beforehand, or before a check that something did not
		/// change; a step with a known effect waits for that effect first).
		bool waitForStill(const std::string& state, const QRect& area, double seconds = kSeconds, QImage* last = nullptr)
		{
			return waitForSteady(state, area, kCaretPixels, 1.0, seconds, last);
		}

		/// Waits until the area has not changed by a single pixel for the seconds (`span`): what blinks there
		/// has stopped (a field's caret once the field lost the focus).
		bool waitForUnchanged(const std::string& state, const QRect& area, double span, QImage* last = nullptr)
		{
			return waitForSteady(state, area, 0, span, kSeconds, last);
		}

		/// Waits until a button's label is drawn enabled (dark letters in the window's font, not the grey of a
		/// disabled button) within the area, at the same place in two reads in a row, then clicks it once at
		/// the label's centre. The place clicked; nothing when the label never showed.
		std::optional<QPoint> clickButtonWhenEnabled(const QString& label, const QRect& area, double seconds = kSeconds)
		{
			std::optional<QPoint> previous, at;
			TextFound found;
			const bool drawn = waitForScreen("the button \"" + label.toStdString() + "\" drawn enabled within (" + std::to_string(area.x()) +
					", " + std::to_string(area.y()) + ", " + std::to_string(area.width()) + " x " + std::to_string(area.height()) + ")",
				[&](const QImage& s) {
					found = findDarkText(s, area, label);
					const std::optional<QPoint> now = found.match > 0.5 ? std::optional<QPoint>(found.centre) : std::nullopt;
					const bool steady = now && previous && *now == *previous;
					previous = now;
					if (steady)
						at = now;
					return steady;
				},
				seconds);
			if (!drawn)
			{
				m_missed += "(the best match of its label: " + std::to_string(found.match).substr(0, 4) + " at " + std::to_string(found.centre.x()) +
					", " + std::to_string(found.centre.y()) + ")\n";
				return std::nullopt;
			}
			clickAt(*at);
			return at;
		}

		/// The state the last wait that timed out never saw, and the screen then.
		const std::string& missed() const { return m_missed; }

	private:
		/// Waits until the area stays within `tolerance` pixels of one picture for three reads in a row and
		/// at least `span` seconds.
		bool waitForSteady(const std::string& state, const QRect& area, int tolerance, double span, double seconds, QImage* last)
		{
			// Two pictures of the area take turns (no new one while the area stands still); `first` is a
			// copy of its own.
			QImage first, previous, now;
			int same = 0;
			std::chrono::steady_clock::time_point since;
			return waitForScreen(
				state,
				[&](const QImage& s) {
					copyInto(s, area, now);
					const auto t = std::chrono::steady_clock::now();
					if (previous.isNull() || differingPixels(now, previous, now.rect()) > tolerance || differingPixels(now, first, now.rect()) > tolerance)
					{
						first = now.copy();
						since = t;
						same = 0;
					}
					else
						++same;
					std::swap(previous, now);
					return same >= 2 && t - since >= std::chrono::duration<double>(span);
				},
				seconds, last);
		}

		bool miss(const std::string& state, double seconds)
		{
			std::string name;
			for (char c : state)
				name += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
			m_missed = "never saw " + state + " within " + std::to_string(int(seconds)) + " s; " + keepScreen("wait-" + name.substr(0, 40));
			return false;
		}

		std::string m_display, m_screenFile;
		std::vector<std::string> m_logFiles;
		std::string m_screens, m_missed;
	};

	/// The key strokes (xdotool key names) that open one panel through the menu bar and reach its fields
	/// and its Compute button through Tab.
	struct PanelRoute
	{
		std::vector<std::string> toEntry;
		/// From the focus the window has after the entry opened to each field, in order.
		std::vector<int> tabsToField;
		int tabsToCompute = 0;
	};

	/// A solver chosen in the reconstruction panel's "Solver" list, with the panels scrolled to the top:
	/// the list opened with a click, `moves` rows down (up when negative) from the solver shown, Return.
	/// The panel is built anew for the solver; a click on the new list and Escape give it the focus, and
	/// `keys` (Tab presses and the grid's sizes typed) lead from there to the Compute button.
	struct SolverStep
	{
		std::string name;
		int moves = 0;
		/// The list's centre with the panels at the top, once the solver is chosen; the Compute button
		/// after the keys (window coordinates).
		QPoint listAt, computeAt;
		std::vector<std::string> keys;
	};

	/// The road through the window, found on a copy of it in a program of its own: the reconstruction on
	/// the scan, then the simulation on the volume (the Data list's second row) and the geometry panel on
	/// the scan (its first row), each opened after a click on its row.
	struct Route
	{
		PanelRoute reconstruction, simulation, geometry;
		/// At the end, with only the simulation's panel left open: the DRR registration on the scan and the
		/// volume (both rows selected), then the geometry self-calibration on the scan.
		PanelRoute registration, selfCalibration;
		/// The Data list's first two rows, in window coordinates.
		QPoint firstRow, secondRow;
		/// The reconstruction panel's Compute button (window coordinates); the Cancel button of a run, from
		/// the window's bottom-right corner (the status bar holds it at the bottom right); the close
		/// button of the geometry panel, the newest one; once that panel is closed, the top of the
		/// panels' scroll bar (a click there pages up) and, scrolled to the top, the close button of the
		/// reconstruction panel; the bottom-left corner of the display (the views and any plot below
		/// them) with the reconstruction panel open; in window coordinates.
		QPoint compute, cancelFromCorner, geometryClose, pageUp, reconstructionClose, displayBottomLeft;
		/// The reconstruction panel's "subsetSize" field with the panels scrolled to the top: its centre
		/// (window coordinates) and its size.
		QPoint subsetField, subsetFieldSize;
		/// The run's bar (the union of the bars a run shows at its start): its top-left corner from the
		/// window's bottom-right corner, and its size.
		QPoint barFromCorner, barSize;
		/// With the reconstruction panel as it opened: the "Solver" list's centre with the panels at the
		/// top; then SART and MLEM each on a large grid, and FDK on the 128³ grid again.
		QPoint solverList;
		std::vector<SolverStep> solvers;
		std::string error;
	};

	/// The iterative solvers cancelled in the driven window, on a grid on which one pass over the frames
	/// takes minutes, far longer than the Cancel may (each of its projector draws a fraction of a second).
	/// CG stops the same way (the in-process table of every solver shows it, tests/ct/reconstruction/
	/// solvers); its busy first step alone would add three minutes to this program in the sanitised build.
	const std::vector<std::string> kIterativeSolvers = {"SART", "MLEM"};
	const std::string kIterativeGrid = "384";

	/// Tab presses (sent to the focus widget, as the keyboard does) until the widget has the focus; −1
	/// when the focus never gets there.
	int tabsUntil(QWidget* target)
	{
		for (int n = 0; n < 400; ++n)
		{
			QWidget* focus = QApplication::focusWidget();
			if (focus && (focus == target || target->isAncestorOf(focus)))
				return n;
			QTest::keyClick(focus ? focus : QApplication::activeWindow(), Qt::Key_Tab);
		}
		return -1;
	}

	const char* const kRouteVariable = "OSTRELAN_DRIVEN_ROUTE";
	const char* const kRouteScan = "OSTRELAN_DRIVEN_SCAN";
	const char* const kRouteVolume = "OSTRELAN_DRIVEN_VOLUME";
	/// The driven window's size ("1100x700"): the copy takes it, so that its panels and buttons sit where
	/// the driven window's do.
	const char* const kRouteSize = "OSTRELAN_DRIVEN_SIZE";
	const std::string kReconstructionId = "CT.Reconstruction";
	const std::string kSimulationId = "CT.ConeBeamSimulation";
	const std::string kGeometryId = "CT.ConeBeamGeometryAlgorithm";
	const std::string kRegistrationId = "CT.Gl2D3DRegistration";
	const std::string kSelfCalibrationId = "CT.GeometrySelfCalibration";
	/// The window's status lines and log name an algorithm by its menu entry.
	std::string menuNameOf(const std::string& id)
	{
		return id == kSimulationId ? "Cone-beam Simulation" : id == kGeometryId ? "Geometry" : id;
	}
	/// In the order the panel shows them, so that Tab goes forward a few steps from one to the next.
	const std::vector<std::string> kReconstructionFields = {"VolumeDescriptor/height", "VolumeDescriptor/slices", "VolumeDescriptor/width"};
	const std::vector<std::string> kSimulationFields = {"spinBoxWidth", "spinBoxHeight", "spinBoxFrames"};
	/// The search over the whole pose at once: the mode in which each evaluation compares every shot.
	const std::vector<std::string> kRegistrationFields = {"parameterMode"};

	/// A route as text: per panel the keys to the entry on one line and the Tab counts on the next, then
	/// the two rows; an error alone on a line starting with "error:".
	std::string routeText(const Route& route)
	{
		if (!route.error.empty())
			return "error: " + route.error + "\n";
		std::string text;
		for (const PanelRoute* panel : {&route.reconstruction, &route.simulation, &route.geometry, &route.registration, &route.selfCalibration})
		{
			for (const std::string& key : panel->toEntry)
				text += key + " ";
			text += "\n";
			for (int tabs : panel->tabsToField)
				text += std::to_string(tabs) + " ";
			text += std::to_string(panel->tabsToCompute) + "\n";
		}
		for (const QPoint& p : {route.firstRow, route.secondRow, route.compute, route.cancelFromCorner, route.geometryClose, route.pageUp,
				 route.reconstructionClose, route.displayBottomLeft, route.subsetField, route.subsetFieldSize, route.barFromCorner, route.barSize,
				 route.solverList})
			text += std::to_string(p.x()) + " " + std::to_string(p.y()) + " ";
		text += "\n";
		for (const SolverStep& step : route.solvers)
		{
			text += step.name + " " + std::to_string(step.moves);
			for (const QPoint& p : {step.listAt, step.computeAt})
				text += " " + std::to_string(p.x()) + " " + std::to_string(p.y());
			for (const std::string& key : step.keys)
				text += " " + key;
			text += "\n";
		}
		return text;
	}

	Route readRoute(const std::string& text)
	{
		Route route;
		if (text.rfind("error: ", 0) == 0 || text.empty())
		{
			route.error = text.empty() ? "no route" : text.substr(7);
			return route;
		}
		std::istringstream in(text);
		const std::pair<PanelRoute*, size_t> panels[] = {{&route.reconstruction, kReconstructionFields.size()},
			{&route.simulation, kSimulationFields.size()}, {&route.geometry, 0}, {&route.registration, kRegistrationFields.size()}, {&route.selfCalibration, 0}};
		for (const auto& [panel, fields] : panels)
		{
			std::string line, word;
			std::getline(in, line);
			std::istringstream keys(line);
			while (keys >> word)
				panel->toEntry.push_back(word);
			std::getline(in, line);
			std::istringstream counts(line);
			std::vector<int> tabs;
			for (int n = 0; counts >> n;)
				tabs.push_back(n);
			if (panel->toEntry.empty() || tabs.size() != fields + 1)
			{
				route.error = "an unreadable route: " + text;
				return route;
			}
			panel->tabsToCompute = tabs.back();
			panel->tabsToField.assign(tabs.begin(), tabs.end() - 1);
		}
		for (QPoint* p : {&route.firstRow, &route.secondRow, &route.compute, &route.cancelFromCorner, &route.geometryClose, &route.pageUp,
				 &route.reconstructionClose, &route.displayBottomLeft, &route.subsetField, &route.subsetFieldSize, &route.barFromCorner, &route.barSize,
				 &route.solverList})
		{
			int x = 0, y = 0;
			if (!(in >> x >> y))
				route.error = "an unreadable route: " + text;
			*p = QPoint(x, y);
		}
		std::string line;
		std::getline(in, line);
		while (std::getline(in, line))
		{
			std::istringstream words(line);
			SolverStep step;
			int x = 0, y = 0, cx = 0, cy = 0;
			if (!(words >> step.name >> step.moves >> x >> y >> cx >> cy))
				continue;
			step.listAt = QPoint(x, y);
			step.computeAt = QPoint(cx, cy);
			for (std::string key; words >> key;)
				step.keys.push_back(key);
			route.solvers.push_back(step);
		}
		if (route.solvers.size() != kIterativeSolvers.size() + 1)
			route.error = "an unreadable route: " + text;
		return route;
	}

	/// Opens the entry as the menu does and finds the keys to it and the Tab counts in its panel; the
	/// focus is left on the panel's Compute button, as the driven window has it before the run.
	std::string followPanel(MainWindowBase& window, const std::string& id, const std::vector<std::string>& fields, PanelRoute& route,
		bool hasCompute = false)
	{
		QAction* entry = nullptr;
		for (QAction* action : window.algorithmActions())
			if (action->data().toString().toStdString() == id)
				entry = action;
		if (!entry || !entry->isEnabled())
			return id + " is not an enabled menu entry on the selected data";
		// Alt+F opens the first menu, Left from there the last one (the bar wraps around), Down moves along
		// the open menu's enabled entries. The plug-in's menus come last on the bar, after the host's own
		// (the program adds a few host menus that this copy does not have, all before the plug-in's).
		QMenu* first = nullptr;
		QMenu* last = nullptr;
		for (QAction* title : window.menuBar()->actions())
			if (title->isVisible() && title->menu())
			{
				if (!first)
					first = title->menu();
				last = title->menu();
			}
		// An entry in a submenu of the last menu: Right opens the submenu on its first entry.
		QMenu* submenu = nullptr;
		if (last)
			for (QAction* action : last->actions())
				if (action->menu() && action->menu()->actions().contains(entry))
					submenu = action->menu();
		if (!first || first->objectName() != "File" || !last || !(last->actions().contains(entry) || submenu))
			return "File is not the first menu of the bar, or " + id + " is not in the last one";
		route.toEntry = {"alt+f", "Left"};
		const auto downsTo = [&](QMenu* menu, QAction* target) {
			for (QAction* action : menu->actions())
			{
				if (action == target)
					break;
				if (action->isVisible() && action->isEnabled() && !action->isSeparator())
					route.toEntry.push_back("Down");
			}
		};
		if (submenu)
		{
			downsTo(last, submenu->menuAction());
			route.toEntry.push_back("Right");
			downsTo(submenu, entry);
		}
		else
			downsTo(last, entry);
		route.toEntry.push_back("Return");

		entry->trigger();
		// A generic panel names its fields by their keys; a panel of its own by its widgets' names.
		auto* panel = dynamic_cast<QWidget*>(window.findController(id));
		auto* generic = dynamic_cast<DefaultAlgorithmController*>(panel);
		QPushButton* computeButton = generic ? generic->computeButton() : panel ? panel->findChild<QPushButton*>("pushButtonCompute") : nullptr;
		// A panel that wraps another's fields has its Compute among its own buttons.
		if (!computeButton && panel && hasCompute)
			for (QPushButton* button : panel->findChildren<QPushButton*>())
				if (button->text() == "Compute")
					computeButton = button;
		// A panel whose work is all in its action buttons (the geometry panel) has no Compute.
		if (!computeButton && panel && fields.empty() && !hasCompute)
			return {};
		if (!computeButton)
			return "the entry " + id + " opened no panel with a Compute button";
		QApplication::processEvents();
		for (const std::string& key : fields)
		{
			QWidget* field = generic ? generic->editorOf(key) : panel->findChild<QWidget*>(QString::fromStdString(key));
			const int tabs = field ? tabsUntil(field) : -1;
			if (tabs < 0)
				return "Tab does not reach " + key + " of " + id;
			route.tabsToField.push_back(tabs);
		}
		route.tabsToCompute = tabsUntil(computeButton);
		return route.tabsToCompute < 0 ? "Tab does not reach the Compute of " + id : std::string();
	}

	/// The solver steps of the route, taken in the copy's open reconstruction panel as the driven window
	/// takes them: each solver chosen with the panels at the top, the focus given to the new list, then
	/// Tab to the grid's fields and on to Compute. The copy is left as the driven window is after them:
	/// FDK on the 128³ grid, the focus on Compute.
	std::string followSolvers(MainWindowBase& window, DefaultAlgorithmController& panel, QScrollArea& scroll, Route& route)
	{
		const auto settle = [] {
			for (int i = 0; i < 5; ++i)
				QApplication::processEvents();
		};
		const auto toTop = [&] {
			scroll.verticalScrollBar()->setValue(0);
			settle();
		};
		const auto centreOf = [&](QWidget* w) { return w->mapTo(&window, w->rect().center()); };
		const auto list = [&] { return qobject_cast<QComboBox*>(panel.editorOf("solver")); };
		toTop();
		if (!list())
			return "the reconstruction panel has no Solver list";
		int frames = 0;
		for (Data* data : window.dataModel()->all())
			if (auto* set = dynamic_cast<SharedImageSet*>(data); set && frames == 0)
				frames = set->size();
		route.solverList = centreOf(list());
		std::vector<std::pair<std::string, std::string>> steps;
		for (const std::string& name : kIterativeSolvers)
			steps.emplace_back(name, kIterativeGrid);
		steps.emplace_back("FDK", "128");
		for (const auto& [name, size] : steps)
		{
			SolverStep step;
			step.name = name;
			toTop();
			const int index = list()->findText(QString::fromStdString(name));
			if (index < 0)
				return "the Solver list offers no " + name;
			step.moves = index - list()->currentIndex();
			list()->setCurrentIndex(index);
			settle();
			toTop();
			if (!list() || list()->currentText().toStdString() != name)
				return "the Solver list does not show " + name + " once chosen";
			step.listAt = centreOf(list());
			list()->setFocus();
			settle();
			// An iterative solver with subsets takes every frame in one (the whole pass between two of
			// its own looks at a Cancel).
			std::vector<std::pair<std::string, std::string>> fields;
			if (name != "FDK" && panel.editorOf("subsetSize"))
				fields.emplace_back("subsetSize", std::to_string(frames));
			for (const std::string& key : kReconstructionFields)
				fields.emplace_back(key, size);
			for (const auto& [key, value] : fields)
			{
				QWidget* field = panel.editorOf(key);
				const int tabs = field ? tabsUntil(field) : -1;
				if (tabs < 0)
					return "Tab does not reach " + key + " with " + name;
				step.keys.insert(step.keys.end(), size_t(tabs), "Tab");
				step.keys.push_back("ctrl+a");
				for (char digit : value)
					step.keys.push_back(std::string(1, digit));
			}
			const int tabs = tabsUntil(panel.computeButton());
			if (tabs < 0)
				return "Tab does not reach Compute with " + name;
			step.keys.insert(step.keys.end(), size_t(tabs), "Tab");
			settle();
			step.computeAt = centreOf(panel.computeButton());
			route.solvers.push_back(step);
		}
		return {};
	}

	Route findRoute(const std::string& projections, const std::string& volume, const QSize& size)
	{
		Route route;
		MainWindowBase window;
		if (size.isValid())
			window.resize(size);
		window.createAlgorithmMenus();
		if (!window.openFile(QString::fromStdString(projections)))
		{
			route.error = window.lastError().toStdString();
			return route;
		}
		window.show();
		window.activateWindow();
		if (!QTest::qWaitForWindowActive(&window))
		{
			route.error = "the copy of the window did not become active";
			return route;
		}
		route.error = followPanel(window, kReconstructionId, kReconstructionFields, route.reconstruction);
		if (!route.error.empty())
			return route;
		const auto centreOf = [&](QWidget* w) { return w->mapTo(&window, w->rect().center()); };
		if (auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.findController(kReconstructionId)); panel && panel->computeButton())
		{
			route.compute = centreOf(panel->computeButton());
			// "subsetSize" with the panels scrolled to the top, then back to where Compute is in view.
			QWidget* subset = panel->editorOf("subsetSize");
			auto* scroll = window.findChild<QScrollArea*>("controllerArea");
			if (!subset || !scroll)
			{
				route.error = "no subsetSize field in the reconstruction panel, or no panels' area";
				return route;
			}
			const int scrolled = scroll->verticalScrollBar()->value();
			scroll->verticalScrollBar()->setValue(0);
			for (int i = 0; i < 3; ++i)
				QApplication::processEvents();
			route.subsetField = centreOf(subset);
			route.subsetFieldSize = QPoint(subset->width(), subset->height());
			scroll->verticalScrollBar()->setValue(scrolled);
			for (int i = 0; i < 3; ++i)
				QApplication::processEvents();
			route.error = followSolvers(window, *panel, *scroll, route);
			if (!route.error.empty())
				return route;
			// The driven window clicks Compute after FDK's steps, where they leave the button.
			route.compute = route.solvers.back().computeAt;
		}
		route.displayBottomLeft = window.display()->mapTo(&window, QPoint(0, window.display()->height()));
		// The bar and the Cancel button of a run, shown as a run shows them.
		window.progress()->beginRun("Compute");
		for (int i = 0; i < 3; ++i)
			QApplication::processEvents();
		route.cancelFromCorner = QPoint(window.width(), window.height()) - centreOf(window.progress()->cancelButton());
		{
			QRect bars;
			for (QProgressBar* bar : window.progress()->bars())
				bars |= QRect(bar->mapTo(&window, QPoint(0, 0)), bar->size());
			route.barFromCorner = QPoint(window.width(), window.height()) - bars.topLeft();
			route.barSize = QPoint(bars.width(), bars.height());
		}
		window.progress()->endRun();
		// The volume stands for the reconstruction as the Data list's second row.
		if (!window.openFile(QString::fromStdString(volume)) || window.dataModel()->size() != 2)
		{
			route.error = "the copy does not show the scan and the volume as two rows";
			return route;
		}
		QApplication::processEvents();
		auto* list = window.findChild<QTreeView*>("dataView");
		if (!list)
		{
			route.error = "no Data list";
			return route;
		}
		const auto rowCentre = [&](int row) { return list->visualRect(list->model()->index(row, 0)).center(); };
		const auto click = [&](int row) {
			QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rowCentre(row));
			QApplication::processEvents();
		};
		route.firstRow = list->viewport()->mapTo(&window, rowCentre(0));
		route.secondRow = list->viewport()->mapTo(&window, rowCentre(1));
		click(1);
		route.error = followPanel(window, kSimulationId, kSimulationFields, route.simulation);
		if (!route.error.empty())
			return route;
		click(0);
		route.error = followPanel(window, kGeometryId, {}, route.geometry);
		if (!route.error.empty())
			return route;
		// The newest panel is scrolled into view once the panels' area is laid out.
		for (int i = 0; i < 5; ++i)
			QApplication::processEvents();
		const auto closeButtonOf = [&](const std::string& id) -> QToolButton* {
			QWidget* decorator = dynamic_cast<QWidget*>(window.findController(id));
			while (decorator && !qobject_cast<DefaultControllerDecorator*>(decorator))
				decorator = decorator->parentWidget();
			return decorator ? decorator->findChild<QToolButton*>("controllerClose") : nullptr;
		};
		QToolButton* close = closeButtonOf(kGeometryId);
		if (!close)
		{
			route.error = "the geometry panel has no close button";
			return route;
		}
		route.geometryClose = centreOf(close);
		close->click();
		for (int i = 0; i < 5; ++i)
			QApplication::processEvents();
		auto* scroll = window.findChild<QScrollArea*>("controllerArea");
		if (!scroll || window.findController(kGeometryId))
		{
			route.error = "no panels' area, or the geometry panel did not close";
			return route;
		}
		QScrollBar* bar = scroll->verticalScrollBar();
		route.pageUp = bar->mapTo(&window, QPoint(bar->width() / 2, bar->width() + 4));
		bar->setValue(0);
		for (int i = 0; i < 3; ++i)
			QApplication::processEvents();
		close = closeButtonOf(kReconstructionId);
		if (!close)
		{
			route.error = "the reconstruction panel has no close button";
			return route;
		}
		route.reconstructionClose = centreOf(close);
		close->click();
		for (int i = 0; i < 5; ++i)
			QApplication::processEvents();
		// The registration on both rows (the second one added with Ctrl), then the self-calibration on the
		// scan.
		click(0);
		QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(1));
		QApplication::processEvents();
		route.error = followPanel(window, kRegistrationId, kRegistrationFields, route.registration, true);
		if (!route.error.empty())
			return route;
		click(0);
		route.error = followPanel(window, kSelfCalibrationId, {}, route.selfCalibration, true);
		return route;
	}
}

TEST(OstrelanGuiDriven, AReconstructionIsOpenedComputedBrowsedWindowedAndSavedWithKeysAndPointer)
{
	for (const std::string& program : {kDrivenBin + "/ostrelan-gui", kDrivenBin + "/ostrelan"})
		if (!std::filesystem::exists(program))
			GTEST_SKIP() << "build the targets ostrelan and ostrelan-gui";
	if (!XvfbServer::available())
		GTEST_SKIP() << XvfbServer::kProgram << " is missing (scripts/install-deps installs xvfb)";
	if (::access(kXdotool, X_OK) != 0)
		GTEST_SKIP() << kXdotool << " is missing (scripts/install-deps installs xdotool)";

	const std::string dir = testing::TempDir() + "/ostrelan-gui-driven-" + std::to_string(::getpid());
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir + "/screen");
	std::filesystem::create_directories(dir + "/config");
	std::filesystem::create_directories(kDrivenScreens);

	// A small scan: the Shepp-Logan phantom of 64 mm in 64³ voxels, 360 projections of 128² 1-mm pixels.
	int code = 0;
	std::string out = shellOutput(kDrivenBin + "/ostrelan run SheppLogan dim=64 extent=64 type=float smooth=0 --out " + dir + "/phantom.ost", code);
	ASSERT_EQ(code, 0) << out;
	out = shellOutput(kDrivenBin + "/ostrelan run ConeBeamSimulation --in " + dir +
						  "/phantom.ost geometryPreset=FullScan projType=LogConverted dataType=float width=128 height=128 frames=360 "
						  "geometry/sourceDetDistance=1500 geometry/sourcePatDistance=1000 geometry/detSizeX=128 geometry/detSizeY=128 "
						  "geometry/angleRange=360 --out " +
						  dir + "/projections.ost",
		code);
	ASSERT_EQ(code, 0) << out;

	XvfbServer server(dir + "/screen");
	ASSERT_FALSE(server.display().empty()) << server.error();
	const std::string screenFile = dir + "/screen/Xvfb_screen0";
	Program gui(kDrivenBin + "/ostrelan-gui -platform xcb " + dir + "/projections.ost >" + dir + "/gui.out 2>" + dir + "/gui.err",
		server.display(), dir + "/config");
	ASSERT_TRUE(gui.started());
	DrivenWindow driven(server.display(), screenFile, {dir + "/gui.out", dir + "/gui.err"}, kDrivenScreens);
	const auto xdotool = [&](const std::string& args) { return driven.xdotool(args); };
	const auto keys = [&](const std::vector<std::string>& names) { driven.keys(names); };
	const auto log = [&]() { return driven.log(); };
	// On a failure: the screen as it was, beside the other screenshots.
	const auto keepScreen = [&](const std::string& name) { return driven.keepScreen(name); };

	// The id of the first visible window of that title, once there is one; empty after the seconds.
	const auto waitForWindow = [&](const std::string& title, double seconds) {
		std::string id;
		waitFor(
			[&]() {
				const std::string found = xdotool("search --onlyvisible --name '^" + title + "$'");
				id = found.substr(0, found.find('\n'));
				return !id.empty();
			},
			seconds);
		return id;
	};

	// The main window (the program's other X windows are tiny helpers of Qt's).
	const std::string windowId = waitForWindow("Ostrelan", 60);
	ASSERT_FALSE(windowId.empty()) << log();
	QRect window;
	{
		const std::string geometry = xdotool("getwindowgeometry --shell " + windowId);
		int x = 0, y = 0, w = 0, h = 0;
		for (const char* line : {"X=", "Y=", "WIDTH=", "HEIGHT="})
			ASSERT_NE(geometry.find(line), std::string::npos) << geometry;
		std::sscanf(geometry.substr(geometry.find("X=")).c_str(), "X=%d", &x);
		std::sscanf(geometry.substr(geometry.find("Y=")).c_str(), "Y=%d", &y);
		std::sscanf(geometry.substr(geometry.find("WIDTH=")).c_str(), "WIDTH=%d", &w);
		std::sscanf(geometry.substr(geometry.find("HEIGHT=")).c_str(), "HEIGHT=%d", &h);
		window = QRect(x, y, w, h);
	}
	ASSERT_GT(window.width(), 600);
	ASSERT_GT(window.height(), 400);

	// The route, found in a fresh run of this program on the same scan, in a copy of the window's size.
	const std::string routeFile = dir + "/route.txt";
	out = shellOutput(std::string(kRouteVariable) + "=" + routeFile + " " + kRouteScan + "=" + dir + "/projections.ost " + kRouteVolume + "=" +
						  dir + "/phantom.ost " + kRouteSize + "=" + std::to_string(window.width()) + "x" + std::to_string(window.height()) + " " +
						  std::filesystem::read_symlink("/proc/self/exe").string() + " --gtest_filter=OstrelanGuiDriven.KeyRouteInAFreshProgram",
		code);
	ASSERT_EQ(code, 0) << out;
	const Route route = readRoute(readText(routeFile));
	ASSERT_TRUE(route.error.empty()) << route.error;
	xdotool("windowfocus --sync " + windowId);
	// Drawn: the window shows its menus, docks and the scan's projection.
	ASSERT_TRUE(driven.waitForScreen("the window drawn: menus, docks and the scan's projection",
		[&](const QImage& screen) { return countPixels(screen, window, greyPixel) > 5000; }))
		<< driven.missed() << log();

	// A panel through the menu bar; in its fields (Tab to each: the field's text is selected on arrival)
	// the given values; the focus ends on its Compute button.
	const auto openPanel = [&](const PanelRoute& panel, const std::vector<std::vector<std::string>>& values) {
		// The menus drop below the bar at the window's top left (the first one) and further right.
		const QRect menuArea(window.topLeft() + QPoint(0, 20), QSize(std::min(300, window.width()), std::min(250, window.height() - 20)));
		const QImage idle = driven.screen();
		keys({panel.toEntry.front()});
		QImage menuOpen;
		if (!driven.waitForChange("the File menu open after " + panel.toEntry.front(), idle, menuArea, 200, DrivenWindow::kSeconds, &menuOpen))
			return false;
		keys(std::vector<std::string>(panel.toEntry.begin() + 1, panel.toEntry.end()));
		if (!driven.waitForChange("the File menu closed on the way to the entry", menuOpen, menuArea, 200) ||
			!driven.waitForStill("the window still after the entry opened its panel", window))
			return false;
		for (size_t i = 0; i < values.size(); ++i)
		{
			keys(std::vector<std::string>(size_t(panel.tabsToField[i]), "Tab"));
			std::vector<std::string> typed = {"ctrl+a"};
			typed.insert(typed.end(), values[i].begin(), values[i].end());
			keys(typed);
		}
		keys(std::vector<std::string>(size_t(panel.tabsToCompute), "Tab"));
		return true;
	};

	// CT › CT Reconstruction through the menu bar, on a 128³ grid.
	ASSERT_TRUE(openPanel(route.reconstruction, {{"1", "2", "8"}, {"1", "2", "8"}, {"1", "2", "8"}})) << driven.missed() << log();
	QRect axial;
	ASSERT_TRUE(driven.waitForScreen("the slice views after the menu entry",
		[&](const QImage& screen) { return !(axial = findAxialView(screen, window)).isEmpty(); }))
		<< driven.missed() << log();

	QImage beforeRun;
	ASSERT_TRUE(driven.waitForStill("the window still with the reconstruction panel open", window, DrivenWindow::kSeconds, &beforeRun))
		<< driven.missed();
	ASSERT_LT(countPixels(beforeRun, axial, greyPixel), axial.width() * axial.height() / 20) << "the axial view shows no volume before Compute";
	// FDK does not iterate: no cost plot below the views, whose lower row reaches down to the display's
	// bottom (followed down the left edge of the view below the axial one, past the line between them).
	{
		const int column = axial.left() + 1;
		int y = axial.bottom() + 1;
		while (y < window.bottom() && y - axial.bottom() < 12 && !darkPixel(beforeRun.pixel(column, y)))
			++y;
		while (y < window.bottom() && darkPixel(beforeRun.pixel(column, y + 1)))
			++y;
		const int displayBottom = window.top() + route.displayBottomLeft.y();
		RecordProperty("viewsBottomToDisplayBottom", std::to_string(displayBottom - y));
		EXPECT_LT(displayBottom - y, 12) << "room below the views (a cost plot for FDK?); " << keepScreen("fdk-plot");
	}

	// The Data list: a click on a row selects it; a run's output is a new row under the last one.
	const QPoint rowStep = route.secondRow - route.firstRow;
	ASSERT_GT(rowStep.y(), 8) << "Data list rows at " << route.firstRow.y() << " and " << route.secondRow.y();
	const auto rowBand = [&](int row) {
		const QPoint centre = window.topLeft() + route.firstRow + rowStep * row;
		return QRect(centre.x() - 58, centre.y() - rowStep.y() / 2 + 2, 100, rowStep.y() - 4);
	};
	// The list's empty part: white, light grey while a run holds the window still.
	const QPoint listBackground = window.topLeft() + route.firstRow + rowStep * 8;
	const auto listFree = [&](const QImage& screen) { return qRed(screen.pixel(listBackground)) > 250; };
	const QPoint corner = window.topLeft() + QPoint(window.width(), window.height());
	// The bars' strip, with room for nested bars above the first one.
	const QRect barStrip(corner - route.barFromCorner - QPoint(0, 2 * route.barSize.y()),
		QSize(route.barSize.x(), 3 * route.barSize.y()));
	// The longest filled part of a bar: a run of the bar's highlight from its left edge (a bar at 0 %
	// has none; a busy bar, striped from end to end, fills it all).
	const auto filledFromLeft = [&](const QImage& screen) {
		const auto chunk = [](QRgb c) { return qBlue(c) > qRed(c) + 60; };
		int longest = 0;
		for (int y = barStrip.top(); y <= barStrip.bottom(); ++y)
		{
			int x = barStrip.left();
			while (x < barStrip.left() + 6 && !chunk(screen.pixel(x, y)))
				++x;
			int run = 0;
			while (x + run <= barStrip.right() && chunk(screen.pixel(x + run, y)))
				++run;
			longest = std::max(longest, run);
		}
		return longest;
	};
	const auto errorsSince = [&](size_t from) {
		std::string errors;
		std::istringstream lines(log().substr(from));
		for (std::string line; std::getline(lines, line);)
			if (line.find("[ERROR]") != std::string::npos)
				errors += line + "\n";
		return errors;
	};

	// The first Compute is cancelled with one click on Cancel. While the run shows its bars the button
	// stays where it is; the run ends as cancelled (said as information, not as an error), no row joins
	// the Data list and the views stay empty.
	const QPoint cancelAt = window.topLeft() + QPoint(window.width(), window.height()) - route.cancelFromCorner;
	const QRect cancelButton(cancelAt - QPoint(18, 7), QSize(37, 15));
	// Over the log, where the pointer covers no button, no list and no view.
	const QPoint awayFromButtons(window.center().x(), window.bottom() - 60);
	// A run shows its Cancel button at the bottom right; once it ends, the place looks as before the run.
	const auto cancelShown = [&](const QImage& screen) { return differingPixels(screen, beforeRun, cancelButton) > 40; };
	const auto cancelGone = [&](const QImage& screen) { return !cancelShown(screen); };
	// One click on a run's Cancel once it is drawn enabled; the pointer then away from it.
	const auto clickCancel = [&]() {
		const bool clicked = driven.clickButtonWhenEnabled("Cancel", QRect(cancelAt - QPoint(50, 18), QSize(100, 36))).has_value();
		driven.moveTo(awayFromButtons);
		return clicked;
	};
	{
		keys({"space"});
		QImage running;
		ASSERT_TRUE(driven.waitForScreen("the Cancel button at the bottom right during the run", cancelShown, DrivenWindow::kSeconds, &running))
			<< driven.missed() << log();
		// The button as the run first shows it stays put in the pictures of the next reads.
		int moved = 0;
		for (int i = 0; i < 8; ++i)
			moved = std::max(moved, differingPixels(driven.screen(), running, cancelButton));
		EXPECT_EQ(moved, 0) << "the Cancel button moved while the run showed its bars; " << keepScreen("cancel-moved");
		EXPECT_TRUE(running.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-running.png")));
		ASSERT_TRUE(clickCancel()) << driven.missed() << log();
		const auto clicked = std::chrono::steady_clock::now();
		ASSERT_TRUE(driven.waitForLog("was cancelled")) << "one click on Cancel did not end the run: " << driven.missed() << log();
		RecordProperty("cancelSeconds", std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count()));
		const std::string text = log();
		const size_t at = text.find("was cancelled");
		const size_t start = text.rfind('\n', at);
		const std::string line = text.substr(start == std::string::npos ? 0 : start + 1, text.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
		EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
		EXPECT_EQ(line.find("[WARN"), std::string::npos) << line;
		RecordProperty("cancelled", line);
		QImage cancelled;
		ASSERT_TRUE(driven.waitForScreen("the Cancel button gone after the cancelled run", cancelGone, DrivenWindow::kSeconds, &cancelled))
			<< driven.missed() << log();
		EXPECT_LT(countPixels(cancelled, rowBand(1), rowPixel), 5) << "a cancelled run added a row; " << keepScreen("cancelled-row");
		EXPECT_LT(countPixels(cancelled, axial, greyPixel), axial.width() * axial.height() / 20) << "a cancelled run showed a volume";
	}

	// SART and MLEM, each chosen in the panel's Solver list, on a 384³ grid with every frame in one
	// subset (a pass over the frames takes minutes: a Cancel that waited for the step under way would
	// wait that long), Compute, and one click on Cancel once the bar of the first pass has moved off 0
	// (after the solver's busy first step, a sum over every frame; the pass counts its projector draws,
	// each a fraction of a second): the run ends cancelled within a minute, without an error, the
	// window free again with Compute drawn enabled, and no row joins the Data list. Then FDK on the 128³
	// grid again for the steps below.
	{
		const auto pageToTop = [&]() {
			const QPoint pageUp = window.topLeft() + route.pageUp;
			xdotool("mousemove --sync " + std::to_string(pageUp.x()) + " " + std::to_string(pageUp.y()) + " click --repeat 12 --delay 80 1");
			driven.moveTo(awayFromButtons);
			return driven.waitForStill("the panels still after paging them to the top", window);
		};
		// The list's text where the list is: the solver's name, in the list's dark letters.
		const auto listArea = [&](const QPoint& at) { return QRect(window.topLeft() + at - QPoint(160, 16), QSize(320, 32)); };
		const auto listReads = [&](const QPoint& at, const std::string& name) {
			return [&, at, name](const QImage& screen) { return findDarkText(screen, listArea(at), QString::fromStdString(name)).match > 0.5; };
		};
		// One click on the list (it opens), then the keys to it while it is open.
		const auto openListAndPress = [&](const QPoint& at, const std::string& shown, const std::vector<std::string>& pressed) {
			if (!pageToTop() || !driven.waitForScreen("the Solver list reading " + shown + " with the panels at the top", listReads(at, shown)))
				return false;
			QImage before;
			if (!driven.waitForStill("the window still before the Solver list is opened", window, DrivenWindow::kSeconds, &before))
				return false;
			driven.clickAt(window.topLeft() + at);
			// The open list covers the rows below the field.
			const QRect below(window.topLeft() + at - QPoint(100, 20), QSize(200, 120));
			if (!driven.waitForChange("the Solver list open after a click on it", before, below, 200))
				return false;
			keys(pressed);
			// The pointer away once the list is closed (over it, it would pick the row it points at).
			const bool still = driven.waitForStill("the window still after the keys to the open Solver list", window);
			driven.moveTo(awayFromButtons);
			return still;
		};
		std::string shown = "FDK";
		QPoint listAt = route.solverList;
		for (const SolverStep& step : route.solvers)
		{
			SCOPED_TRACE(step.name);
			std::vector<std::string> moves(size_t(std::abs(step.moves)), step.moves > 0 ? "Down" : "Up");
			moves.push_back("Return");
			ASSERT_TRUE(openListAndPress(listAt, shown, moves)) << driven.missed() << log();
			// The panel is built anew for the solver: the new list has the focus once opened and closed.
			ASSERT_TRUE(openListAndPress(step.listAt, step.name, {"Escape"})) << "the Solver list did not take " << step.name << ": " << driven.missed() << log();
			shown = step.name;
			listAt = step.listAt;
			keys(step.keys);
			const QRect computeArea(window.topLeft() + step.computeAt - QPoint(300, 40), QSize(370, 80));
			const auto computeEnabled = [&](const QImage& screen) { return findDarkText(screen, computeArea, "Compute").match > 0.5; };
			QImage idle;
			ASSERT_TRUE(driven.waitForScreen("Compute drawn enabled with " + step.name + " chosen", computeEnabled) &&
						driven.waitForStill("the window still with " + step.name + " chosen", window, DrivenWindow::kSeconds, &idle))
				<< driven.missed() << log();
			if (step.name == "FDK")
				break;
			ASSERT_EQ(filledFromLeft(idle), 0) << "a bar before the run; " << keepScreen(step.name + "-idle");
			const size_t logFrom = log().size();
			keys({"space"});
			ASSERT_TRUE(driven.waitForScreen("the Cancel button during the " + step.name + " run", cancelShown)) << driven.missed() << log();
			const auto started = std::chrono::steady_clock::now();
			// Filled in part from the left in a few pictures in a row: a bar that moved off 0, neither the
			// empty bar nor the full block of a busy one (the first step's). Up to ten minutes, as long as
			// the first step may take on a loaded core.
			QImage moving;
			int inARow = 0;
			const bool moved = driven.waitForScreen("the bar of the " + step.name + " run moved off 0 in its first pass",
				[&](const QImage& screen) {
					moving = screen;
					const int filled = filledFromLeft(screen);
					inARow = filled > 0 && filled < barStrip.width() - 4 ? inARow + 1 : 0;
					return inARow >= 3;
				},
				10 * DrivenWindow::kSeconds);
			RecordProperty("barMovedSeconds." + step.name, std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
			EXPECT_TRUE(moving.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-" + step.name + "-running.png")));
			EXPECT_TRUE(moved) << driven.missed();
			ASSERT_TRUE(clickCancel()) << driven.missed() << log();
			const auto clicked = std::chrono::steady_clock::now();
			ASSERT_TRUE(driven.waitForLog("was cancelled", logFrom))
				<< "one click on Cancel did not end the " << step.name << " run: " << driven.missed() << log().substr(logFrom);
			RecordProperty("cancelSeconds." + step.name, std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count()));
			{
				const std::string text = log();
				const size_t at = text.find("was cancelled", logFrom);
				const size_t start = text.rfind('\n', at) + 1;
				RecordProperty("cancelled." + step.name, text.substr(start, text.find('\n', at) - start));
				EXPECT_NE(text.substr(start, at - start).find("Compute of CT Reconstruction"), std::string::npos) << text.substr(start, at - start);
			}
			EXPECT_EQ(errorsSince(logFrom), "") << "the cancelled " << step.name << " run logged errors";
			QImage cancelled;
			EXPECT_TRUE(driven.waitForScreen("the window free again after the cancelled " + step.name + " run", listFree) &&
						driven.waitForScreen("the Cancel button gone after the cancelled " + step.name + " run", cancelGone) &&
						driven.waitForScreen("Compute drawn enabled after the cancelled " + step.name + " run", computeEnabled) &&
						driven.waitForStill("the window still after the cancelled " + step.name + " run", window, DrivenWindow::kSeconds, &cancelled))
				<< driven.missed() << log().substr(logFrom);
			EXPECT_TRUE(cancelled.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-" + step.name + "-cancelled.png")));
			EXPECT_EQ(filledFromLeft(cancelled), 0) << "the bar stays after the cancel; " << keepScreen(step.name + "-bar-stays");
			EXPECT_LT(countPixels(cancelled, rowBand(1), rowPixel), 5) << "the cancelled " << step.name << " run added a row; " << keepScreen(step.name + "-row");
			EXPECT_LT(countPixels(cancelled, axial, greyPixel), axial.width() * axial.height() / 20) << "the cancelled " << step.name << " run showed a volume";
		}
	}

	// Compute again, with one click on the panel's button once it is drawn enabled: near where the copy
	// has it (the copy sets the panel's rows a few pixels apart, and its button's label further right), at
	// its label's letters on the screen.
	const QPoint computeNear = window.topLeft() + route.compute;
	const std::optional<QPoint> computeAt = driven.clickButtonWhenEnabled("Compute", QRect(computeNear - QPoint(300, 40), QSize(370, 80)));
	ASSERT_TRUE(computeAt) << driven.missed() << log();
	const auto runStart = std::chrono::steady_clock::now();

	// The reconstruction joins the views: the axial view fills with the phantom's greyPixel. Meanwhile the
	// window keeps painting (the run's bar moves from the start; the result shows soon after it is full):
	// the picture changes without long pauses, watched on the frame buffer's rows a few times a second.
	std::vector<double> changes;
	std::vector<std::string> lastRows = readRows(screenFile, window);
	const auto since = [&]() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count(); };
	const auto watchRows = [&]() {
		for (int i = 0; i < 5; ++i)
		{
			std::vector<std::string> rows = readRows(screenFile, window);
			if (!rows.empty() && rows != lastRows)
				changes.push_back(since());
			lastRows = std::move(rows);
			sleepMs(20);
		}
	};
	// The click started the run: its Cancel button shows (or a run over at once logged its end). A click on
	// the button drawn enabled that starts nothing is the window's fault, not a miss to try again.
	const size_t logBeforeRun = log().size();
	ASSERT_TRUE(driven.waitForScreen("a run started by the click on the enabled Compute at (" + std::to_string(computeAt->x()) + ", " +
			std::to_string(computeAt->y()) + "): its Cancel button",
		[&](const QImage& screen) {
			watchRows();
			return cancelShown(screen) || log().find("Compute of CT Reconstruction", logBeforeRun) != std::string::npos;
		}))
		<< "the window ignored a click on its enabled Compute button: " << driven.missed() << log();
	// The run goes on as long as it needs (a loaded, unoptimised window takes minutes; the checks below
	// see that it kept painting all along), up to ten minutes.
	ASSERT_TRUE(driven.waitForScreen("the reconstruction in the axial view",
		[&](const QImage& screen) {
			watchRows();
			return countPixels(screen, axial, greyPixel) > axial.width() * axial.height() / 5;
		},
		10 * DrivenWindow::kSeconds))
		<< driven.missed() << log();
	const double runSeconds = since();
	RecordProperty("runSeconds", std::to_string(runSeconds));
	{
		// A loaded machine stretches the whole run, not one part of it: the window changes in every quarter
		// of the run, however long it took. The window that froze before its first report and at 100 %
		// stood still for most of the run.
		double longest = 0.0, previous = 0.0;
		std::string times;
		std::array<int, 4> perQuarter{};
		for (const double t : changes)
		{
			longest = std::max(longest, t - previous);
			previous = t;
			times += std::to_string(t).substr(0, 4) + " ";
			++perQuarter[size_t(std::clamp(int(4.0 * t / runSeconds), 0, 3))];
		}
		longest = std::max(longest, runSeconds - previous);
		RecordProperty("longestPaintGap", std::to_string(longest));
		EXPECT_GE(changes.size(), 3u) << "the window hardly changed during a " << runSeconds << " s run";
		for (size_t q = 0; q < perQuarter.size(); ++q)
			EXPECT_GT(perQuarter[q], 0) << "the window did not change in quarter " << q + 1 << " of the " << runSeconds
										<< " s run (longest pause " << longest << " s); changes at (s): " << times;
	}
	// The run over (its Cancel button gone) and the slice drawn to the end.
	QImage computed;
	ASSERT_TRUE(driven.waitForScreen("the Cancel button gone after the reconstruction", cancelGone) &&
				driven.waitForStill("the axial view still after the reconstruction", axial, DrivenWindow::kSeconds, &computed))
		<< driven.missed() << log();
	const QPoint centre = axial.center();

	// Waits until the view's caption reads more like the text than like any of the others; the picture then.
	const auto waitForCaption = [&](const QPoint& corner, const QString& text, const std::vector<QString>& others, QImage* seen = nullptr) {
		return driven.waitForScreen("the caption \"" + text.toStdString() + "\"",
			[&](const QImage& screen) {
				const double match = captionMatch(screen, corner, text);
				for (const QString& other : others)
					if (match <= captionMatch(screen, corner, other) + 0.05)
						return false;
				return true;
			},
			DrivenWindow::kSeconds, seen);
	};
	// Pictures of the area until they show it in two looks (a field's caret on and off), at most `count`.
	const auto picturesOverABlink = [&](const QRect& area, size_t count) {
		std::vector<QImage> pictures;
		waitFor(
			[&]() {
				pictures.push_back(driven.screen().copy(area));
				return pictures.size() >= count || pictures.back() != pictures.front();
			},
			DrivenWindow::kSeconds);
		return pictures;
	};
	// The fewest pixels in which a picture of one set differs from one of the other (a caret blinks).
	const auto leastChange = [&](const std::vector<QImage>& a, const std::vector<QImage>& b) {
		int least = a.front().width() * a.front().height();
		for (const QImage& x : a)
			for (const QImage& y : b)
				least = std::min(least, differingPixels(x, y, x.rect()));
		return least;
	};
	// Pictures of the area until one matches a picture of the set in at most two pixels (the area as it
	// was, caret aside), or the deadline; the fewest differing pixels seen.
	const auto leastChangeFrom = [&](const QRect& area, const std::vector<QImage>& before) {
		int least = area.width() * area.height();
		waitFor(
			[&]() {
				least = std::min(least, leastChange({driven.screen().copy(area)}, before));
				return least <= 2;
			},
			DrivenWindow::kSeconds / 4);
		return least;
	};

	// Page Up/Down over the axial view step its slice while a panel's field has the focus, and the field
	// keeps its value: "subsetSize" (100) clicked into first, once the panels are scrolled to the top with
	// clicks on their scroll bar. The field's caret blinking says the click put the focus there.
	{
		const QPoint pageUp = window.topLeft() + route.pageUp;
		xdotool("mousemove --sync " + std::to_string(pageUp.x()) + " " + std::to_string(pageUp.y()) + " click --repeat 12 --delay 80 1");
		ASSERT_TRUE(driven.waitForStill("the panels still after paging them to the top", window)) << driven.missed();
		const QPoint fieldAt = window.topLeft() + route.subsetField;
		const QRect field(fieldAt - QPoint(route.subsetFieldSize.x() / 2 - 2, route.subsetFieldSize.y() / 2 - 2),
			QSize(route.subsetFieldSize.x() - 4, route.subsetFieldSize.y() - 4));
		driven.clickAt(fieldAt);
		// Seen with the pointer over the view already, as after the keys (the field looks otherwise under
		// the pointer).
		driven.moveTo(centre);
		// Pictures of the field until its caret blinks.
		const std::vector<QImage> before = picturesOverABlink(field, 1000);
		EXPECT_TRUE(before.back() != before.front()) << "no caret blinking in subsetSize after a click on it; " << keepScreen("subset-focus");
		keys({"Page_Up", "Page_Up"});
		QImage paged;
		const bool pagedSeen = waitForCaption(axial.topLeft(), "67/128  z 2.50 mm", {"65/128  z 0.50 mm"}, &paged);
		const double stepped = captionMatch(paged, axial.topLeft(), "67/128  z 2.50 mm");
		const double stayed = captionMatch(paged, axial.topLeft(), "65/128  z 0.50 mm");
		RecordProperty("caption.pageUpWithAFieldFocused", std::to_string(stepped).substr(0, 4) + " vs " + std::to_string(stayed).substr(0, 4));
		EXPECT_TRUE(pagedSeen) << "two Page Up over the axial view did not step its slice by two: " << driven.missed();
		// The field as it was, caret aside: one picture after the keys matches one before.
		const int least = leastChangeFrom(field, before);
		RecordProperty("subsetFieldChangedPixels", std::to_string(least));
		EXPECT_LE(least, 2) << "subsetSize changed under the Page Up keys over the view; " << keepScreen("page-keys-field");
		keys({"Page_Down", "Page_Down"});
		ASSERT_TRUE(waitForCaption(axial.topLeft(), "65/128  z 0.50 mm", {"67/128  z 2.50 mm"})) << "after two Page Down: " << driven.missed();
	}

	// The arrows over the axial view step its slice as Page Up/Down do, while subsetSize (clicked into
	// above) keeps its focus and its value; then, with the focus in the Data list, the wheel over the field
	// scrolls the panels past it (three notches up at the panels' top leave it as it was, two down move the
	// panels) instead of changing it.
	const auto arrowsAndWheelActOnWhatIsUnderThePointer = [&]() {
		const QPoint fieldAt = window.topLeft() + route.subsetField;
		const QRect field(fieldAt - QPoint(route.subsetFieldSize.x() / 2 - 2, route.subsetFieldSize.y() / 2 - 2),
			QSize(route.subsetFieldSize.x() - 4, route.subsetFieldSize.y() - 4));
		const std::vector<QImage> focused = picturesOverABlink(field, 1000);
		keys({"Up", "Up"});
		QImage stepped;
		const bool steppedSeen = waitForCaption(axial.topLeft(), "67/128  z 2.50 mm", {"65/128  z 0.50 mm"}, &stepped);
		EXPECT_TRUE(stepped.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-arrows.png")));
		const double up = captionMatch(stepped, axial.topLeft(), "67/128  z 2.50 mm");
		const double stayed = captionMatch(stepped, axial.topLeft(), "65/128  z 0.50 mm");
		RecordProperty("caption.arrowsUpWithAFieldFocused", std::to_string(up).substr(0, 4) + " vs " + std::to_string(stayed).substr(0, 4));
		EXPECT_TRUE(steppedSeen) << "two Up arrows over the axial view did not step its slice by two: " << driven.missed();
		const int fieldChange = leastChangeFrom(field, focused);
		RecordProperty("subsetFieldChangedPixelsByArrows", std::to_string(fieldChange));
		EXPECT_LE(fieldChange, 2) << "subsetSize changed under the arrows over the view; " << keepScreen("arrows-field");
		keys({"Down", "Down"});
		ASSERT_TRUE(waitForCaption(axial.topLeft(), "65/128  z 0.50 mm", {"67/128  z 2.50 mm"})) << "after two Down arrows: " << driven.missed();

		// The focus to the Data list with a click on the selected row (Tab would scroll the panels to the
		// next field); the pointer at the field's right end, so that its tip stays off the digits.
		driven.clickAt(window.topLeft() + route.secondRow);
		const QPoint wheelAt(field.right() - 30, fieldAt.y());
		driven.moveTo(wheelAt);
		const QRect digits(field.topLeft(), QSize(field.width() / 2, field.height()));
		// The field without the focus: no caret blinks in it any more (a caret shows and hides every half
		// second; the field unchanged, pixel for pixel, for three times as long has none).
		QImage unfocusedScreen;
		ASSERT_TRUE(driven.waitForUnchanged("subsetSize without a blinking caret once the Data list has the focus", digits, 1.5, &unfocusedScreen))
			<< driven.missed();
		const std::vector<QImage> unfocused = {unfocusedScreen.copy(digits)};
		xdotool("click --repeat 3 --delay 80 4");
		// Three notches up at the panels' top have nothing to show: the window drew them once it stands still.
		ASSERT_TRUE(driven.waitForStill("the window still after three notches up over subsetSize", window)) << driven.missed();
		const int wheelChange = leastChange({driven.screen().copy(digits)}, unfocused);
		RecordProperty("subsetFieldChangedPixelsByTheWheel", std::to_string(wheelChange));
		EXPECT_LE(wheelChange, 2) << "the wheel over subsetSize, which had no focus, changed it; " << keepScreen("wheel-field");
		// The field's row with its label: the panels move under it.
		const QRect row(fieldAt.x() - 250, field.top(), 300, field.height());
		const QImage rowBefore = driven.screen();
		xdotool("click --repeat 2 --delay 80 5");
		QImage scrolledPanels;
		const bool scrolledSeen = driven.waitForChange("the panels scrolled under two notches down", rowBefore, row, row.width() * row.height() / 10,
			DrivenWindow::kSeconds, &scrolledPanels);
		if (scrolledSeen)
			driven.waitForStill("the panels still after two notches down", window, DrivenWindow::kSeconds, &scrolledPanels);
		EXPECT_TRUE(scrolledPanels.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-wheel-panels.png")));
		const int moved = differingPixels(scrolledPanels, rowBefore, row);
		RecordProperty("panelRowChangedPixelsByTheWheel", std::to_string(moved) + " of " + std::to_string(row.width() * row.height()));
		EXPECT_GT(moved, row.width() * row.height() / 10) << "two notches down over the panels did not scroll them: " << driven.missed();
		driven.moveTo(centre);
	};
	arrowsAndWheelActOnWhatIsUnderThePointer();

	// The wheel over the axial view moves its slice: another picture.
	xdotool("mousemove --sync " + std::to_string(centre.x()) + " " + std::to_string(centre.y()));
	xdotool("click --repeat 8 --delay 40 4");
	QImage scrolled;
	EXPECT_TRUE(waitForCaption(axial.topLeft(), "73/128  z 8.50 mm", {"65/128  z 0.50 mm"}) &&
				driven.waitForStill("the axial view still after eight notches", axial, DrivenWindow::kSeconds, &scrolled))
		<< driven.missed();
	EXPECT_GT(differingPixels(computed, scrolled, axial), axial.width() * axial.height() / 50) << "the wheel did not move the slice";

	// A right-drag to the right and down widens the window and raises the level: the slice gets darker.
	xdotool("mousedown 3");
	for (int step = 1; step <= 6; ++step)
		driven.moveTo(QPoint(centre.x() + 10 * step, centre.y() + 8 * step));
	xdotool("mouseup 3");
	QImage windowed;
	EXPECT_TRUE(driven.waitForChange("the axial view windowed by the drag", scrolled, axial, axial.width() * axial.height() / 20) &&
				driven.waitForStill("the axial view still after the drag", axial, DrivenWindow::kSeconds, &windowed))
		<< driven.missed();
	EXPECT_GT(differingPixels(scrolled, windowed, axial), axial.width() * axial.height() / 20) << "the drag did not window the slice";
	EXPECT_LT(meanGrey(windowed, axial), meanGrey(scrolled, axial) - 5.0) << "a raised level shows the slice darker";
	// Back at the centre: the status bar reads the voxel under the pointer. The program writes that text
	// nowhere but its status bar, so it is seen in the screenshot only.
	driven.moveTo(centre);
	{
		QImage pointed;
		EXPECT_TRUE(driven.waitForStill("the window still with the pointer back at the centre", window, DrivenWindow::kSeconds, &pointed))
			<< driven.missed();
		EXPECT_TRUE(pointed.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven.png")));
	}

	// The captions in world coordinates with their sign, and the wheel the same way in every view: eight
	// notches up moved the axial view from its middle slice (65 of 128, at z 0.50 mm on the 1-mm grid
	// centred on 0) to slice 73 at z 8.50 mm; the sagittal view below it starts at x 0.50 mm, and one
	// notch up there moves one slice towards larger x. Each caption is told from the texts a wrong sign
	// or a wrong direction would give.
	{
		const auto expectCaption = [&](const QImage& screen, const QPoint& corner, const QString& right, const std::vector<QString>& wrong,
									   const std::string& what) {
			const double match = captionMatch(screen, corner, right);
			std::string scores = right.toStdString() + " " + std::to_string(match).substr(0, 4);
			for (const QString& w : wrong)
				scores += ", " + w.toStdString() + " " + std::to_string(captionMatch(screen, corner, w)).substr(0, 4);
			RecordProperty("caption." + what, scores);
			EXPECT_GT(match, 0.5) << what << ": the caption does not read \"" << right.toStdString() << "\"; " << keepScreen("caption");
			for (const QString& w : wrong)
				EXPECT_GT(match, captionMatch(screen, corner, w) + 0.05) << what << ": the caption reads more like \"" << w.toStdString() << "\"";
		};
		const QImage browsed = driven.screen();
		expectCaption(browsed, axial.topLeft(), "73/128  z 8.50 mm", {"57/128  z -7.50 mm", "73/128  z -8.50 mm", "65/128  z 0.50 mm"}, "axial");
		// The sagittal view: the grid's bottom left, below the axial view after the splitter's gap.
		int top = axial.bottom() + 1;
		while (top < axial.bottom() + 12 && !darkPixel(browsed.pixel(axial.left() + 1, top)) && !greyPixel(browsed.pixel(axial.left() + 1, top)))
			++top;
		while (top < axial.bottom() + 12 && greyPixel(browsed.pixel(axial.left() + 1, top)) &&
			   qRed(browsed.pixel(axial.left() + 1, top)) > 200)
			++top;
		const QRect sagittal(QPoint(axial.left(), top), axial.size());
		expectCaption(browsed, sagittal.topLeft(), "65/128  x 0.50 mm", {"65/128  x -0.50 mm"}, "sagittal");
		xdotool("mousemove --sync " + std::to_string(sagittal.center().x()) + " " + std::to_string(sagittal.center().y()));
		xdotool("click 4");
		QImage notched;
		EXPECT_TRUE(waitForCaption(sagittal.topLeft(), "66/128  x 1.50 mm", {"65/128  x 0.50 mm"}, &notched)) << driven.missed();
		EXPECT_TRUE(notched.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-sagittal.png")));
		expectCaption(notched, sagittal.topLeft(), "66/128  x 1.50 mm", {"64/128  x -0.50 mm", "66/128  x -1.50 mm", "65/128  x 0.50 mm"},
			"sagittal after one notch up");
		driven.moveTo(centre);
	}

	// File › Save (Ctrl+S): the file dialog takes the path; the window closes with Ctrl+Q.
	const std::string saved = dir + "/result.ost";
	keys({"ctrl+s"});
	const std::string dialogId = waitForWindow("Save", DrivenWindow::kSeconds);
	ASSERT_FALSE(dialogId.empty()) << "no save dialog; " << keepScreen("save") << log();
	xdotool("windowfocus --sync " + dialogId);
	xdotool("type --delay 20 '" + saved + "'");
	keys({"Return"});
	ASSERT_TRUE(waitFor([&]() { return std::filesystem::exists(saved) && std::filesystem::file_size(saved) > 128 * 128 * 128 * 4; }, DrivenWindow::kSeconds))
		<< "nothing saved; " << keepScreen("saved") << log();
	ASSERT_TRUE(waitFor([&]() { return waitForWindow("Save", 0).empty(); }, DrivenWindow::kSeconds)) << "the save dialog stays; " << keepScreen("save-stays");
	xdotool("windowfocus --sync " + windowId);

	// The list's first rows, and a row's selection highlight.
	const QRect listRows = rowBand(0) | rowBand(8);
	const auto highlighted = [&](const QImage& screen, int row) {
		return countPixels(screen, rowBand(row), [](QRgb c) { return qBlue(c) > qRed(c) + 60; }) > 20;
	};
	// A click on the list's row; the pointer then away over the log, where no tip covers the list. Waits
	// for the row drawn selected.
	const auto clickRow = [&](const QPoint& row) {
		const int index = (row - route.firstRow).y() / rowStep.y();
		driven.clickAt(window.topLeft() + row);
		driven.moveTo(awayFromButtons);
		EXPECT_TRUE(driven.waitForScreen("row " + std::to_string(index + 1) + " of the Data list selected by a click",
						[&](const QImage& screen) { return highlighted(screen, index); }) &&
					driven.waitForStill("the Data list still after the click", listRows))
			<< driven.missed();
	};
	// Compute in the panel (its button has the focus), waiting for the run to end. The outcome: a row
	// under the list's last one, a row without text (seen when a click selects it: a highlight with no
	// light letters on it), or none.
	enum class Output { Row, RowWithoutText, None };
	int rows = 2;
	const auto compute = [&](const std::string& id) {
		EXPECT_LT(countPixels(driven.screen(), rowBand(rows), rowPixel), 5) << "no empty row under the list's last one";
		const size_t logFrom = log().size();
		keys({"space"});
		// The run holds the list still; a short one may be over before that is seen: then its row is
		// there, or it names its algorithm in the log.
		EXPECT_TRUE(driven.waitForScreen("the run of " + id + " started by Space on its Compute: the list held, its row or its log line",
			[&](const QImage& screen) {
				return qRed(screen.pixel(listBackground)) <= 250 || countPixels(screen, rowBand(rows), rowPixel) > 20 ||
					log().find("Compute of " + menuNameOf(id), logFrom) != std::string::npos;
			}))
			<< driven.missed() << log();
		EXPECT_TRUE(driven.waitForScreen("the list free again after the run of " + id,
			listFree, 2 * DrivenWindow::kSeconds))
			<< driven.missed() << log();
		QImage after;
		EXPECT_TRUE(driven.waitForStill("the Data list still after the run of " + id, listRows, DrivenWindow::kSeconds, &after)) << driven.missed();
		Output output = Output::None;
		if (countPixels(after, rowBand(rows), rowPixel) > 20)
			output = Output::Row;
		else
		{
			// A row without text shows once a click selects it; where there is no row, nothing comes (the
			// quarter of the deadline: a row that comes so late is told apart by the missing reason below).
			driven.clickAt(window.topLeft() + route.firstRow + rowStep * rows);
			driven.moveTo(awayFromButtons);
			QImage selected;
			waitFor(
				[&]() {
					selected = driven.screen();
					return highlighted(selected, rows);
				},
				DrivenWindow::kSeconds / 4);
			if (countPixels(selected, rowBand(rows), rowPixel) > 20)
				output = countPixels(selected, rowBand(rows), [](QRgb c) { return std::min({qRed(c), qGreen(c), qBlue(c)}) > 200; }) > 5
							 ? Output::Row
							 : Output::RowWithoutText;
		}
		if (output != Output::None)
			++rows;
		return output;
	};
	// Either the output's row, or a message in the log that goes on with a reason.
	const auto expectOutputOrReason = [&](const std::string& id, Output output) {
		if (output == Output::RowWithoutText)
			ADD_FAILURE() << "the output of " << id << " joined the Data list as a row without a name; " << keepScreen(id + "-row");
		RecordProperty(id, output == Output::None ? "no output" : output == Output::Row ? "a new row" : "a new row without a name");
		if (output != Output::None)
			return;
		const std::string text = log();
		const size_t at = text.find("GUI.MainWindow: Compute of " + menuNameOf(id));
		ASSERT_NE(at, std::string::npos) << id << " added no row and gave no reason in the log; " << keepScreen(id) << text;
		const std::string line = text.substr(at, text.find('\n', at) - at);
		EXPECT_TRUE(line.find("added nothing to the data list: ") != std::string::npos || line.find("did not succeed (status ") != std::string::npos ||
					line.find("did nothing: ") != std::string::npos)
			<< line;
		EXPECT_EQ(line.find("gave no reason"), std::string::npos) << line;
		RecordProperty(id + ".reason", line);
	};

	// CT › the cone-beam simulation on the reconstruction, 12 frames of 64²: its projections join the
	// list, or the log and the status bar say why none came.
	clickRow(route.secondRow);
	ASSERT_TRUE(openPanel(route.simulation, {{"6", "4"}, {"6", "4"}, {"1", "2"}})) << driven.missed() << log();
	const Output simulated = compute(kSimulationId);
	expectOutputOrReason(kSimulationId, simulated);

	// The geometry panel on the scan: its work is in its action buttons; it opens without a word of error.
	clickRow(route.firstRow);
	ASSERT_TRUE(openPanel(route.geometry, {})) << driven.missed() << log();
	clickRow(route.firstRow);
	QImage withPanels;
	EXPECT_TRUE(driven.waitForStill("the window still with the geometry panel open", window, DrivenWindow::kSeconds, &withPanels)) << driven.missed();
	EXPECT_TRUE(withPanels.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-panels.png")));

	// The geometry panel closed by the close button of its title bar: gone from the window, and its
	// views with it (the views it added to the display's right half give way to the reconstruction's).
	{
		const QPoint closeAt = window.topLeft() + route.geometryClose;
		driven.clickAt(closeAt);
		driven.moveTo(awayFromButtons);
		const QRect panelTitle(closeAt - QPoint(200, 8), QSize(190, 17));
		QImage closed;
		EXPECT_TRUE(driven.waitForChange("the geometry panel's title gone", withPanels, panelTitle, 100) &&
					driven.waitForStill("the window still after the geometry panel closed", window, DrivenWindow::kSeconds, &closed))
			<< driven.missed();
		EXPECT_GT(differingPixels(withPanels, closed, panelTitle), 100) << "the geometry panel's title is still there; " << keepScreen("close");
	}
	// The reconstruction panel, scrolled to with clicks on the scroll bar, closed the same way.
	{
		const QPoint pageUp = window.topLeft() + route.pageUp;
		xdotool("mousemove --sync " + std::to_string(pageUp.x()) + " " + std::to_string(pageUp.y()) + " click --repeat 12 --delay 80 1");
		driven.moveTo(awayFromButtons);
		QImage before;
		ASSERT_TRUE(driven.waitForStill("the panels still after paging them to the top", window, DrivenWindow::kSeconds, &before))
			<< driven.missed();
		const QPoint closeAt = window.topLeft() + route.reconstructionClose;
		driven.clickAt(closeAt);
		driven.moveTo(awayFromButtons);
		// The title's words, left of the close button: another panel's title or content comes there.
		const QRect panelTitle(closeAt - QPoint(480, 8), QSize(470, 17));
		QImage closed;
		EXPECT_TRUE(driven.waitForChange("the reconstruction panel's title gone", before, panelTitle, 100) &&
					driven.waitForStill("the window still after the reconstruction panel closed", window, DrivenWindow::kSeconds, &closed))
			<< driven.missed();
		EXPECT_TRUE(closed.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-closed.png")));
		EXPECT_GT(differingPixels(before, closed, panelTitle), 100) << "the reconstruction panel's title is still there; " << keepScreen("close-reconstruction");
	}

	// CT › Advanced › 2D-3D Registration on the scan and the reconstruction: Compute, and once its bar
	// has moved off 0 while the shots are compared with their DRRs, one click on Cancel. The run ends
	// cancelled without an error, its bar goes and no row joins the list. Then CT › Geometry
	// Self-calibration on the scan, Compute, and Cancel while the volume of its first inner reconstruction
	// is scored: no row joins the list either, though that reconstruction finished.
	{
		const auto cancelsStart = std::chrono::steady_clock::now();

		clickRow(route.firstRow);
		{
			const QPoint at = window.topLeft() + route.secondRow;
			xdotool("mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " keydown ctrl click 1 keyup ctrl");
			driven.moveTo(awayFromButtons);
			EXPECT_TRUE(driven.waitForScreen("the Data list's first two rows selected, the second with Ctrl",
				[&](const QImage& screen) { return highlighted(screen, 0) && highlighted(screen, 1); }))
				<< driven.missed();
		}
		// "parameterMode" set to Global, its last choice (End; a letter would join the Ctrl+A before it in
		// the box's search).
		ASSERT_TRUE(openPanel(route.registration, {{"End"}})) << driven.missed() << log();
		QImage idle;
		ASSERT_TRUE(driven.waitForStill("the window still with the registration's panel open", window, DrivenWindow::kSeconds, &idle))
			<< driven.missed();
		ASSERT_EQ(filledFromLeft(idle), 0) << "a bar before the run; " << keepScreen("registration-idle");
		size_t logFrom = log().size();
		keys({"space"});
		// Filled from the left in a few pictures in a row: a bar that moved off 0, not a busy bar's block.
		QImage moving;
		int inARow = 0;
		const bool moved = waitFor(
			[&]() {
				moving = readScreen(screenFile);
				inARow = filledFromLeft(moving) > 0 ? inARow + 1 : 0;
				return inARow >= 3 || log().find("Compute of 2D-3D Registration", logFrom) != std::string::npos;
			},
			60);
		EXPECT_TRUE(moving.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-registration-running.png")));
		ASSERT_TRUE(moved && inARow >= 3) << "the registration's bar never moved off 0 while it ran; " << keepScreen("registration-bar") << log();
		RecordProperty("registrationBarAtCancel", std::to_string(filledFromLeft(moving)) + " of " + std::to_string(barStrip.width()) + " px");
		EXPECT_LT(filledFromLeft(moving), barStrip.width() - 4) << "the bar was full before the Cancel; " << keepScreen("registration-bar-full");
		ASSERT_TRUE(clickCancel()) << driven.missed() << log();
		ASSERT_TRUE(driven.waitForLog("was cancelled", logFrom)) << "one click on Cancel did not end the registration: " << driven.missed() << log();
		EXPECT_TRUE(driven.waitForScreen("the window free again after the cancelled registration", listFree)) << driven.missed();
		QImage registrationCancelled;
		EXPECT_TRUE(driven.waitForScreen("the Cancel button gone after the cancelled registration",
						[&](const QImage& screen) { return differingPixels(screen, idle, cancelButton) < 40; }) &&
					driven.waitForStill("the window still after the cancelled registration", window, DrivenWindow::kSeconds, &registrationCancelled))
			<< driven.missed();
		EXPECT_TRUE(registrationCancelled.copy(window).save(
			QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-registration-cancelled.png")));
		{
			const std::string text = log();
			const size_t at = text.find("was cancelled", logFrom);
			const size_t start = text.rfind('\n', at) + 1;
			RecordProperty("registrationCancelled", text.substr(start, text.find('\n', at) - start));
			EXPECT_NE(text.substr(start, at - start).find("2D-3D Registration"), std::string::npos) << text.substr(start, at - start);
		}
		EXPECT_EQ(errorsSince(logFrom), "") << "the cancelled registration logged errors";
		EXPECT_EQ(filledFromLeft(registrationCancelled), 0) << "the bar stays after the cancel; " << keepScreen("registration-bar-stays");
		EXPECT_LT(differingPixels(registrationCancelled, idle, cancelButton), 40)
			<< "the Cancel button stays after the cancel; " << keepScreen("registration-cancel-stays");
		EXPECT_LT(countPixels(registrationCancelled, rowBand(rows), rowPixel), 5) << "the cancelled registration added a row; " << keepScreen("registration-row");

		clickRow(route.firstRow);
		ASSERT_TRUE(openPanel(route.selfCalibration, {})) << driven.missed() << log();
		QImage beforeCalibration;
		ASSERT_TRUE(driven.waitForStill("the window still with the self-calibration's panel open", window, DrivenWindow::kSeconds, &beforeCalibration))
			<< driven.missed();
		logFrom = log().size();
		keys({"space"});
		ASSERT_TRUE(driven.waitForChange("the Cancel button during the self-calibration", beforeCalibration, cancelButton, 40)) << driven.missed() << log();
		// Cancel once the first inner reconstruction has returned its volume and the search scores it: a
		// Cancel during a reconstruction leaves that reconstruction unfinished, and only a finished one
		// could join the list. The bar tells the steps apart by the text it shows: the reconstruction's
		// "Reconstructing..." and, last, "Normalising...", then the scoring's "Projecting..." or the run's
		// own stage text, until the next reconstruction starts. The texts are told apart by their widths;
		// any step after a "Normalising..." comes after a finished reconstruction.
		{
			const QProgressBar probe;
			const QFontMetrics metrics(probe.font());
			const int normalising = metrics.horizontalAdvance("Normalising...: 0%");
			const int reconstructing = metrics.horizontalAdvance("Reconstructing...: 0%");
			const int title = metrics.horizontalAdvance("Compute of Geometry Self-calibration: 0%");
			const QRect bar(corner - route.barFromCorner, QSize(route.barSize.x(), route.barSize.y()));
			enum class Step { None, Reconstructing, Normalising, Title };
			const auto stepShown = [&](int width) {
				if (width <= 0)
					return Step::None;
				if (2 * width > title + reconstructing)
					return Step::Title;
				return 2 * width < normalising + reconstructing ? Step::Normalising : Step::Reconstructing;
			};
			std::string seen;
			bool normalised = false;
			const bool scoring = waitFor(
				[&]() {
					const int width = barTextWidth(readScreen(screenFile), bar);
					const Step step = stepShown(width);
					const char letter = "-RNT"[int(step)];
					if (seen.empty() || seen.back() != letter)
						seen += letter;
					if (step == Step::Normalising)
						normalised = true;
					else if (normalised && step != Step::None)
						return true;
					return false;
				},
				180);
			RecordProperty("calibrationStepsBeforeCancel", seen);
			EXPECT_TRUE(scoring) << "the self-calibration's bar never showed a finished inner reconstruction (steps seen: " << seen
								 << "; R reconstructing, N normalising, T a wider text such as the run's stage); " << keepScreen("calibration-steps");
		}
		ASSERT_TRUE(clickCancel()) << driven.missed() << log();
		ASSERT_TRUE(driven.waitForLog("was cancelled", logFrom, 2 * DrivenWindow::kSeconds))
			<< "one click on Cancel did not end the self-calibration: " << driven.missed() << log();
		EXPECT_TRUE(driven.waitForScreen("the window free again after the cancelled self-calibration", listFree)) << driven.missed();
		QImage calibrationCancelled;
		EXPECT_TRUE(driven.waitForScreen("the Cancel button gone after the cancelled self-calibration",
						[&](const QImage& screen) { return differingPixels(screen, beforeCalibration, cancelButton) <= 40; }) &&
					driven.waitForStill("the window still after the cancelled self-calibration", window, DrivenWindow::kSeconds, &calibrationCancelled))
			<< driven.missed();
		EXPECT_TRUE(calibrationCancelled.copy(window).save(
			QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-calibration-cancelled.png")));
		EXPECT_EQ(errorsSince(logFrom), "") << "the cancelled self-calibration logged errors";
		EXPECT_LT(countPixels(calibrationCancelled, rowBand(rows), rowPixel), 5)
			<< "the cancelled self-calibration added a row; " << keepScreen("calibration-row");
		RecordProperty("cancelsSeconds", std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelsStart).count()));
	}

	// Ctrl+Q: the reconstruction is saved, the simulation's projections (when it made them) are in no
	// file: then the window asks first, and Discard (Alt+D) lets it close.
	keys({"ctrl+q"});
	{
		// With every result saved the window closes without a question; one that asks is seen before it
		// would close.
		std::string question;
		if (simulated != Output::None)
		{
			question = waitForWindow("Unsaved data.*", DrivenWindow::kSeconds);
			EXPECT_FALSE(question.empty()) << "no question about the unsaved projections; " << keepScreen("quit") << log();
		}
		else
		{
			waitFor([&]() { return gui.exitCode(0).has_value() || !(question = waitForWindow("Unsaved data.*", 0)).empty(); }, DrivenWindow::kSeconds);
			EXPECT_TRUE(question.empty()) << "a question with every result saved; " << keepScreen("quit-question");
		}
		if (!question.empty())
		{
			readScreen(screenFile).copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-quit.png"));
			xdotool("windowfocus --sync " + question);
			keys({"alt+d"});
		}
	}
	const std::optional<int> exit = gui.exitCode(DrivenWindow::kSeconds);
	ASSERT_TRUE(exit.has_value()) << "the window did not close on Ctrl+Q\n" << log();
	EXPECT_EQ(*exit, 0) << log();
	// No error but the reason the simulation's panel gave.
	std::istringstream lines(log());
	for (std::string line; std::getline(lines, line);)
		if (line.find("[ERROR]") != std::string::npos)
		{
			EXPECT_NE(line.find("GUI.MainWindow: Compute of " + menuNameOf(kSimulationId)), std::string::npos) << line;
		}
	const std::string text = log();
	EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;

	// The saved file holds the 128³ reconstruction.
	{
		PluginManager manager;
		const auto loaded = manager.load(kDrivenLibrary);
		ASSERT_TRUE(loaded.ok()) << loaded.error;
		bool opened = false, volume = false;
		{
			MainWindowBase reader;
			opened = reader.openFile(QString::fromStdString(saved));
			for (Data* data : reader.dataModel()->all())
				if (auto* set = dynamic_cast<SharedImageSet*>(data); set && set->size() == 1 && set->get(0))
					volume = volume || set->get(0)->dimensions() == Eigen::Vector3i(128, 128, 128);
		}
		manager.unloadAll();
		EXPECT_TRUE(opened) << saved;
		EXPECT_TRUE(volume) << "no 128³ volume in " << saved;
	}

	// An HU volume (the phantom through a calibration that gives every voxel 185.5 HU, kept as the 16-bit
	// number (185.5 + 1024) × 4 = 4838) opened in the window: the status bar reads 185.5 under the
	// pointer, not 4838. Where the axial view and the status bar lie comes from a copy of the window.
	{
		out = shellOutput(kDrivenBin + "/ostrelan run HUCalibration --in " + dir + "/phantom.ost 'valueToHUmapping=-10 185.5; -9 185.5' --out " +
							  dir + "/hu.ost",
			code);
		ASSERT_EQ(code, 0) << out;
		QPoint pointAt;
		QRect statusArea;
		{
			PluginManager manager;
			const auto loaded = manager.load(kDrivenLibrary);
			ASSERT_TRUE(loaded.ok()) << loaded.error;
			{
				MainWindowBase copy;
				copy.resize(window.size());
				copy.createAlgorithmMenus();
				ASSERT_TRUE(copy.openFile(QString::fromStdString(dir + "/hu.ost"))) << copy.lastError().toStdString();
				copy.show();
				ASSERT_TRUE(QTest::qWaitForWindowExposed(&copy));
				for (int i = 0; i < 5; ++i)
					QApplication::processEvents();
				QWidget* axialView = copy.display()->viewGroup(0) ? copy.display()->viewGroup(0)->view(0) : nullptr;
				ASSERT_NE(axialView, nullptr);
				pointAt = axialView->mapTo(&copy, axialView->rect().center());
				QStatusBar* bar = copy.statusBar();
				statusArea = QRect(bar->mapTo(&copy, QPoint(0, 0)), QSize(bar->width() / 2, bar->height()));
			}
			manager.unloadAll();
		}
		Program huWindow(kDrivenBin + "/ostrelan-gui -platform xcb " + dir + "/hu.ost >" + dir + "/hu.out 2>" + dir + "/hu.err", server.display(),
			dir + "/config");
		ASSERT_TRUE(huWindow.started());
		const std::string huId = waitForWindow("Ostrelan", 60);
		ASSERT_FALSE(huId.empty()) << readText(dir + "/hu.err");
		xdotool("windowmove --sync " + huId + " " + std::to_string(window.x()) + " " + std::to_string(window.y()));
		xdotool("windowsize --sync " + huId + " " + std::to_string(window.width()) + " " + std::to_string(window.height()));
		xdotool("windowfocus --sync " + huId);
		ASSERT_TRUE(driven.waitForStill("the HU window drawn and still at the first window's place", window)) << driven.missed();
		const QPoint at = window.topLeft() + pointAt;
		const QRect area = statusArea.translated(window.topLeft());
		double right = 0.0, wrong = 0.0;
		QImage screen;
		// The pointer over the view until a read-out shows, either number. A move that came before the view
		// had its picture shows nothing: every tenth look the pointer moves by a pixel (a move, no click).
		int looks = 0;
		driven.waitForScreen("a value read-out in the status bar with the pointer over the HU volume",
			[&](const QImage& shown) {
				if (looks++ % 10 == 0)
					driven.moveTo(at + QPoint(looks / 10 % 3, 0));
				screen = shown;
				right = darkTextMatch(screen, area, "value 185.5 at voxel");
				wrong = darkTextMatch(screen, area, "value 4838 at voxel");
				return std::max(right, wrong) > 0.5;
			});
		EXPECT_TRUE(screen.copy(window).save(QString::fromStdString(kDrivenScreens + "/ostrelan-gui-driven-hu.png")));
		RecordProperty("huReadout", std::to_string(right).substr(0, 4) + " vs stored number " + std::to_string(wrong).substr(0, 4));
		EXPECT_GT(right, 0.5) << "the status bar does not read \"value 185.5\" over the HU volume; " << keepScreen("hu-readout");
		EXPECT_GT(right, wrong + 0.05) << "the status bar reads the stored number 4838; " << keepScreen("hu-readout-stored");
		keys({"ctrl+q"});
		const std::optional<int> huExit = huWindow.exitCode(DrivenWindow::kSeconds);
		EXPECT_TRUE(huExit.has_value()) << "the HU window did not close on Ctrl+Q";
	}
	std::filesystem::remove_all(dir);
}

// The driven test's helper, run by it in a process of its own: the key strokes to the reconstruction's
// menu entry and its grid fields, found on a copy of the window, written to the file it is given.
TEST(OstrelanGuiDriven, KeyRouteInAFreshProgram)
{
	const char* file = std::getenv(kRouteVariable);
	const char* scan = std::getenv(kRouteScan);
	const char* volume = std::getenv(kRouteVolume);
	const char* size = std::getenv(kRouteSize);
	if (!file || !scan || !volume)
		GTEST_SKIP() << "runs only for OstrelanGuiDriven.AReconstructionIsOpened..., in a program of its own";
	PluginManager manager;
	const auto loaded = manager.load(kDrivenLibrary);
	ASSERT_TRUE(loaded.ok()) << loaded.error;
	int width = 0, height = 0;
	if (size)
		std::sscanf(size, "%dx%d", &width, &height);
	const std::string text = routeText(findRoute(scan, volume, QSize(width, height)));
	manager.unloadAll();
	std::ofstream(file) << text;
}
