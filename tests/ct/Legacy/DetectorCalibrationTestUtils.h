#pragma once

#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

/// Scratch folders and headerless raw files for the detector-calibration tests, written with plain file
/// writes (never through the class under test).
namespace CalibrationTest
{
	/// A folder of its own under the system's temporary folder, removed with everything in it when the
	/// object goes, also when a test fails.
	class ScratchFolder
	{
	public:
		explicit ScratchFolder(const std::string& tag = "")
		{
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			const std::string test = info ? std::string(info->test_suite_name()) + "_" + info->name() : "test";
			m_path = std::filesystem::temp_directory_path() /
					 ("ostrelan_calibration_" + test + tag + "_" + std::to_string(::getpid()));
			std::error_code error;
			std::filesystem::remove_all(m_path, error);
			std::filesystem::create_directories(m_path);
		}
		~ScratchFolder()
		{
			std::error_code error;
			std::filesystem::remove_all(m_path, error);
		}
		ScratchFolder(const ScratchFolder&) = delete;
		ScratchFolder& operator=(const ScratchFolder&) = delete;

		std::string path() const { return m_path.string(); }
		std::string file(const std::string& name) const { return (m_path / name).string(); }
		/// A sub-folder, created.
		std::string folder(const std::string& name) const
		{
			std::filesystem::create_directories(m_path / name);
			return (m_path / name).string();
		}

	private:
		std::filesystem::path m_path;
	};

	template <typename T>
	void writeRaw(const std::string& file, const std::vector<T>& values)
	{
		std::ofstream out(file, std::ios::binary | std::ios::trunc);
		out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
		ASSERT_TRUE(out.good()) << file;
	}

	template <typename T>
	std::vector<T> readRaw(const std::string& file)
	{
		std::ifstream in(file, std::ios::binary | std::ios::ate);
		if (!in)
			return {};
		std::vector<T> values(size_t(in.tellg()) / sizeof(T));
		in.seekg(0);
		in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
		return values;
	}

	template <typename T>
	std::vector<T> pixels(const Ostrelan::TypedImage<T>& image)
	{
		return std::vector<T>(image.pointer(), image.pointer() + image.size());
	}

	template <typename T>
	std::unique_ptr<Ostrelan::TypedImage<T>> image(int width, int height, const std::vector<T>& values)
	{
		auto result = Ostrelan::TypedImage<T>::create(width, height);
		std::copy(values.begin(), values.end(), result->pointer());
		return result;
	}
}
