#pragma once

// The fixture of the cone-beam DICOM tests: the plug-in's factories registered, files written to a
// scratch folder and loaded through the series loader, the load's errors at hand.

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/dicom/DicomRegistration.h"

#include "host/dicom/DicomSeriesLoader.h"
#include "host/lib/SharedImageSet.h"
#include "tests/host/dicom/DicomTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::CT::Testing
{
	/// Registers the plug-in's DICOM factories for one test.
	class DicomConeBeam : public ::testing::Test
	{
	protected:
		void SetUp() override { registerDicomLoaders(); }
		void TearDown() override { unregisterDicomLoaders(); }

		std::unique_ptr<SharedImageSet> load(const std::vector<std::string>& files)
		{
			loader = std::make_unique<Dicom::DicomSeriesLoader>();
			loader->setFiles(files);
			loader->compute();
			return loader->takeOutput().extractFirstImage();
		}

		std::string save(Dicom::Testing::TestInstance& instance, const std::string& name)
		{
			const std::string path = folder.file(name);
			EXPECT_TRUE(instance.save(path));
			return path;
		}

		/// The messages of the last load's errors.
		std::vector<std::string> messages() const
		{
			std::vector<std::string> all;
			for (const Dicom::Error& e : loader->errors())
				all.push_back(e.message);
			return all;
		}

		bool recorded(const std::string& message) const
		{
			const auto all = messages();
			return std::find(all.begin(), all.end(), message) != all.end();
		}

		Dicom::Testing::ScratchFolder folder;
		std::unique_ptr<Dicom::DicomSeriesLoader> loader;
	};

	inline const ConeBeamGeometry& geometryOf(const SharedImageSet& set) { return ConeBeamMetadata::get(set).geometry(); }

	/// A file of `frames` frames 10 columns wide and 8 rows high, every pixel of frame f holding value + f.
	inline Dicom::Testing::TestInstance& withPixels(Dicom::Testing::TestInstance& instance, int frames = 1, int value = 0)
	{
		std::vector<int> values;
		for (int f = 0; f < frames; ++f)
			values.insert(values.end(), 80, value + f);
		return instance.setPixels(8, 10, frames, 8, false, values);
	}
}
