#pragma once

// A private X server for the windowed checks: Xvfb picks a free display itself and reports it on a
// pipe (-displayfd), so tests running in parallel never collide. The server lives as long as the object.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <thread>

extern char** environ;

namespace Ostrelan::TestSupport
{
	class XvfbServer
	{
	public:
		static constexpr const char* kProgram = "/usr/bin/Xvfb";

		static bool available() { return ::access(kProgram, X_OK) == 0; }

		/// Starts the server with a 1280 x 1024 screen; `display()` is empty when it did not start (the
		/// reason in `error()`). With a folder, the server keeps its screen there as the file
		/// "Xvfb_screen0" (an XWD picture it updates as it draws), which a test reads as a screenshot.
		explicit XvfbServer(const std::string& framebufferFolder = std::string())
		{
			int fds[2];
			if (::pipe(fds) != 0)
			{
				m_error = "pipe failed";
				return;
			}
			posix_spawn_file_actions_t actions;
			posix_spawn_file_actions_init(&actions);
			// The server writes its display number to descriptor 3; its own output is not wanted. -noreset: a
			// server resets when its last client leaves, and a program started in that moment (a second window
			// after the first one quit) cannot connect.
			posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
			posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
			posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
			const char* argv[] = {kProgram, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
				framebufferFolder.empty() ? nullptr : "-fbdir", framebufferFolder.c_str(), nullptr};
			const int rc = posix_spawn(&m_pid, kProgram, &actions, nullptr, const_cast<char**>(argv), environ);
			posix_spawn_file_actions_destroy(&actions);
			::close(fds[1]);
			if (rc != 0)
			{
				m_pid = -1;
				::close(fds[0]);
				m_error = "cannot start Xvfb";
				return;
			}
			// The number arrives followed by a newline once the server accepts connections (a generous
			// deadline: a loaded machine starts the server slowly).
			std::string text;
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
			{
				pollfd p{fds[0], POLLIN, 0};
				if (::poll(&p, 1, 200) <= 0)
					continue;
				char buffer[32];
				const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
				if (n <= 0)
					break;
				text.append(buffer, size_t(n));
			}
			::close(fds[0]);
			const size_t end = text.find('\n');
			if (end == std::string::npos || end == 0)
			{
				m_error = "Xvfb reported no display (it ended, or took more than 60 s)";
				stop();
				return;
			}
			m_display = ":" + text.substr(0, end);
		}

		~XvfbServer() { stop(); }
		XvfbServer(const XvfbServer&) = delete;
		XvfbServer& operator=(const XvfbServer&) = delete;

		const std::string& display() const { return m_display; }
		const std::string& error() const { return m_error; }

		/// Runs a shell command line on this server (DISPLAY set, Qt's xcb platform); its exit code, −1
		/// when it did not end normally.
		int run(const std::string& command) const
		{
			const std::string line = "DISPLAY=" + m_display + " QT_QPA_PLATFORM=xcb " + command;
			const int status = std::system(line.c_str());
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}

	private:
		void stop()
		{
			if (m_pid <= 0)
				return;
			::kill(m_pid, SIGTERM);
			int status = 0;
			for (int i = 0; i < 50 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
			if (::waitpid(m_pid, &status, WNOHANG) == 0)
			{
				::kill(m_pid, SIGKILL);
				::waitpid(m_pid, &status, 0);
			}
			m_pid = -1;
		}

		pid_t m_pid = -1;
		std::string m_display;
		std::string m_error;
	};
}
