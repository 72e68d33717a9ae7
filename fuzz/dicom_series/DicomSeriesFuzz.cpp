// The DICOM series reader: one file through the series loader with the plug-in's X-ray IODs
// registered. A refusal must say why and hand out no set; a set that is handed out must hold, for every
// image, the pixels its size promises, and a cone-beam set no more angles than images and per-frame
// matrices that are finite, either none or one per image.
//
// The seeds in corpus/ are files of the kinds the tests write (tests/host/dicom/DicomTestFiles.h):
// multi-frame XA and RF, DX, enhanced XA with functional groups, raw data with its marker, and the
// maker-specific files of tests/ct/io/dicom/DicomMakerGeometryTest.cpp ("maker_*": per-frame pose
// items, corner elements, private texts, mirrored, increment-adding, biplanar and helical frames).

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/dicom/DicomRegistration.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/dicom/DicomSeriesLoader.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	// DCMTK reports every parse problem on the console; the loader records them itself.
	OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
	Ostrelan::CT::registerDicomLoaders();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	const std::string path = Fuzz::writeScratchFile("series.dcm", Fuzz::bytesOf(data, size));
	Dicom::DicomSeriesLoader loader;
	loader.setFiles({path});
	loader.compute();
	std::unique_ptr<SharedImageSet> set = loader.takeOutput().extractFirstImage();
	if (!set)
	{
		if (loader.status() == Algorithm::Success || loader.errors().empty())
			std::abort();
		return 0;
	}
	if (loader.status() != Algorithm::Success || set->size() == 0)
		std::abort();
	for (int i = 0; i < set->size(); ++i)
	{
		const MemImage* image = set->mem(i);
		if (!image || image->descriptor().byteSize() == 0 || !image->data())
			std::abort();
	}
	if (!CT::Utils::isConeBeamData(*set))
		return 0;
	const CT::ConeBeamGeometry& geometry = CT::ConeBeamMetadata::get(*set).geometry();
	if (geometry.m_angles.size() > size_t(set->size()))
		std::abort();
	for (const auto* list : {&geometry.m_projMatrices, &geometry.m_modelViewMatrices, &geometry.m_frameIsoMatrices})
	{
		if (!list->empty() && list->size() != size_t(set->size()))
			std::abort();
		for (const Eigen::Matrix4d& m : *list)
			if (!m.allFinite())
				std::abort();
	}
	return 0;
}
