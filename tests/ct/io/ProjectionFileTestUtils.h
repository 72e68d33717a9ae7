#pragma once

#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/common/FileText.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

/// Scratch folders and small frame files for the projection reader tests.
namespace ProjectionFileTest
{
	/// A fresh folder below the test's temporary folder, removed with its content at the end.
	class ScratchFolder
	{
	public:
		explicit ScratchFolder(const std::string& name)
		{
			static std::atomic<int> counter{0};
			m_path = std::filesystem::path(testing::TempDir()) /
					 (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
			std::filesystem::remove_all(m_path);
			std::filesystem::create_directories(m_path);
		}
		~ScratchFolder()
		{
			std::error_code ignored;
			std::filesystem::remove_all(m_path, ignored);
		}
		ScratchFolder(const ScratchFolder&) = delete;
		ScratchFolder& operator=(const ScratchFolder&) = delete;

		std::string path() const { return m_path.string(); }
		std::string operator/(const std::string& name) const { return (m_path / name).string(); }

	private:
		std::filesystem::path m_path;
	};

	inline void writeFile(const std::string& path, const std::string& bytes)
	{
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out.write(bytes.data(), std::streamsize(bytes.size()));
		ASSERT_TRUE(out.good()) << path;
	}

	/// A file of that many zero bytes that takes no disk space (the file system keeps it as a hole).
	inline void writeSparseFile(const std::string& path, uintmax_t bytes)
	{
		std::ofstream(path, std::ios::binary | std::ios::trunc).close();
		std::filesystem::resize_file(path, bytes);
		ASSERT_EQ(std::filesystem::file_size(path), bytes) << path;
	}

	using Ostrelan::TestSupport::readFile;

	/// Pixel i of a frame of the given seed (distinct per frame and pixel, both bytes varying).
	inline uint16_t pixelValue(int seed, size_t i) { return uint16_t(seed * 7919 + i * 31 + (i >> 3)); }

	/// A headerless little-endian unsigned 16-bit frame.
	inline std::string rawFrame(int width, int height, int seed)
	{
		std::string bytes(size_t(width) * size_t(height) * 2, '\0');
		for (size_t i = 0; i < size_t(width) * size_t(height); ++i)
		{
			const uint16_t v = pixelValue(seed, i);
			bytes[2 * i] = char(v & 0xff);
			bytes[2 * i + 1] = char(v >> 8);
		}
		return bytes;
	}

	/// A header frame: 64-byte header, comment of the given length, pixels as rawFrame.
	inline std::string headerFrame(int width, int height, int commentLength, int seed, int imageType = 2)
	{
		std::string header(64, '\0');
		const auto put = [&](size_t at, int v) {
			header[at] = char(v & 0xff);
			header[at + 1] = char((v >> 8) & 0xff);
		};
		put(0, 0x4D49);
		put(2, commentLength);
		put(4, width);
		put(6, height);
		put(12, imageType);
		return header + std::string(size_t(commentLength), 'c') + rawFrame(width, height, seed);
	}

	/// A set of one width × height image of that pixel type, every value the same.
	template <typename T>
	std::unique_ptr<Ostrelan::SharedImageSet> oneImage(int width, int height, T value)
	{
		auto image = std::make_unique<Ostrelan::TypedImage<T>>(width, height, 1, 1);
		std::fill_n(image->pointer(), size_t(width) * size_t(height), value);
		auto set = std::make_unique<Ostrelan::SharedImageSet>();
		set->add(std::unique_ptr<Ostrelan::MemImage>(std::move(image)));
		return set;
	}

	/// Records every task's steps and cancels once a task reaches cancelAtStep (never for −1).
	class RecordingProgress : public Ostrelan::Progress
	{
	public:
		explicit RecordingProgress(int cancelAtStep = -1)
			: m_cancelAt(cancelAtStep)
		{
		}
		void onTaskAdded(Task* task) override
		{
			steps.push_back(task->numSteps());
			texts.push_back(task->text());
		}
		void onTaskUpdated(const Task* task) override
		{
			currentSteps.push_back(task->currentStep());
			if (m_cancelAt >= 0 && task->currentStep() >= m_cancelAt)
				cancel();
		}

		std::vector<int> steps;
		std::vector<std::string> texts;
		std::vector<int> currentSteps;

	private:
		int m_cancelAt;
	};
}
