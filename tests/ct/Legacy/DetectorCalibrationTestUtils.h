#pragma once

#include "tests/ct/io/ProjectionFileTestUtils.h"

#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

/// Scratch folders (those of the projection reader tests) and headerless raw files for the detector-calibration tests, written with plain file
/// writes (never through the class under test).
namespace CalibrationTest
{
	using ScratchFolder = ProjectionFileTest::ScratchFolder;

	/// A sub-folder of the scratch folder, created.
	inline std::string subfolder(const ScratchFolder& scratch, const std::string& name)
	{
		std::filesystem::create_directories(scratch / name);
		return scratch / name;
	}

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
