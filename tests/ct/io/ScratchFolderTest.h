#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

/// A test with a fresh folder of its own (named after the test and the process), removed afterwards.
class ScratchFolderTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
		m_dir = std::filesystem::temp_directory_path() /
				("ostrelan_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
		std::filesystem::remove_all(m_dir);
		std::filesystem::create_directories(m_dir);
	}
	void TearDown() override { std::filesystem::remove_all(m_dir); }

	std::string path(const std::string& name) const { return (m_dir / name).string(); }
	/// Writes the bytes as they are and returns the file's path.
	std::string write(const std::string& name, const std::string& text) const
	{
		std::ofstream(m_dir / name, std::ios::binary) << text;
		return path(name);
	}

	std::filesystem::path m_dir;
};
