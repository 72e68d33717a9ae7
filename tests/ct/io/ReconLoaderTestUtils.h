#pragma once

#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "tests/ct/io/ProjectionFileTestUtils.h"

#include "host/core/Filesystem.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

/// Acquisition folders for the reconstruction-folder loader tests: a parent folder that holds the
/// acquisition folder "scan" (raw frames and "parameters.xml") and the files kept beside it.
namespace ReconLoaderTest
{
	class AcquisitionFolder
	{
	public:
		AcquisitionFolder()
			: m_parent("recon-loader")
		{
			std::filesystem::create_directories(folder());
		}

		std::string parent() const { return m_parent.path(); }
		std::string folder() const { return m_parent / "scan"; }
		std::string inFolder(const std::string& name) const { return folder() + "/" + name; }
		std::string inParent(const std::string& name) const { return m_parent / name; }

		/// Frame files "frame_000.raw", … of the given size; frame k is rawFrame(width, height, k).
		void writeFrames(int count, int width, int height) const
		{
			for (int k = 0; k < count; ++k)
			{
				char name[32];
				std::snprintf(name, sizeof(name), "frame_%03d.raw", k);
				ProjectionFileTest::writeFile(inFolder(name), ProjectionFileTest::rawFrame(width, height, k));
			}
		}

		/// Header frames "frame_000.img", … with the pixels of writeFrames.
		void writeHeaderFrames(int count, int width, int height) const
		{
			for (int k = 0; k < count; ++k)
			{
				char name[32];
				std::snprintf(name, sizeof(name), "frame_%03d.img", k);
				ProjectionFileTest::writeFile(inFolder(name), ProjectionFileTest::headerFrame(width, height, 3, k));
			}
		}

		void writeParameters(const Ostrelan::Properties& parameters) const
		{
			ASSERT_TRUE(Ostrelan::PropertiesIO::saveToXML(parameters, Ostrelan::Filesystem::Path(inFolder("parameters.xml"))));
		}

	private:
		ProjectionFileTest::ScratchFolder m_parent;
	};

	/// Little-endian 32-bit floats as bytes.
	inline std::string floatBytes(const std::vector<float>& values)
	{
		return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
	}

	/// A calibration folder with two gain maps (levels 20000 and 5000) for frames of that many pixels.
	inline void writeGainMaps(const std::string& folder, size_t pixels)
	{
		std::filesystem::create_directories(folder);
		ProjectionFileTest::writeFile(folder + "/gainMean_00.raw", floatBytes(std::vector<float>(pixels, 20000.f)));
		ProjectionFileTest::writeFile(folder + "/gainMean_01.raw", floatBytes(std::vector<float>(pixels, 5000.f)));
	}

	/// The values of a frame, in pixel order.
	inline std::vector<double> values(const Ostrelan::SharedImageSet& set, int frame)
	{
		const Ostrelan::MemImage* image = set.mem(frame);
		std::vector<double> out(image ? image->size() : 0);
		for (size_t i = 0; i < out.size(); ++i)
			out[i] = image->valueDouble(i);
		return out;
	}

	/// The values of raw frame k as the file holds them.
	inline std::vector<double> fileValues(int width, int height, int k)
	{
		std::vector<double> out(size_t(width) * size_t(height));
		for (size_t i = 0; i < out.size(); ++i)
			out[i] = ProjectionFileTest::pixelValue(k, i);
		return out;
	}

	/// The chosen raw frames loaded plainly into a cone-beam set and then pre-processed with the block's
	/// settings in one run: the reference for a loader that corrects frames while it reads them.
	inline std::unique_ptr<Ostrelan::SharedImageSet> plainlyPreProcessed(int width, int height, const std::vector<int>& frames,
																		  const Ostrelan::Properties* block)
	{
		auto set = Ostrelan::CT::Utils::makeConeBeamData();
		for (int k : frames)
		{
			auto image = std::make_unique<Ostrelan::TypedImage<uint16_t>>(width, height, 1, 1);
			for (size_t i = 0; i < size_t(width) * size_t(height); ++i)
				image->pointer()[i] = ProjectionFileTest::pixelValue(k, i);
			set->add(std::unique_ptr<Ostrelan::MemImage>(std::move(image)));
		}
		Ostrelan::CT::ProjectionPreProcessing pre(*set);
		if (block)
			pre.configure(block);
		EXPECT_TRUE(pre.process(nullptr));
		return set;
	}
}
