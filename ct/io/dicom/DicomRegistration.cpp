/*
 * Connects the X-ray SOP classes to the host's DICOM registry: one container factory decides
 * whether a dataset becomes a cone-beam set, and a loader factory per class creates the IOD that
 * reads it. Both registry lists are shared static state, so removal picks out this plug-in's
 * entries by the type of the stored callable and leaves the others alone. Registration starts with
 * that removal.
 */
#include "ct/io/dicom/DicomRegistration.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/io/dicom/DicomMultiFrameConeBeamIOD.h"
#include "ct/io/dicom/DicomSingleFrameConeBeamIOD.h"
#include "ct/io/dicom/XraySopClasses.h"

#include "host/dicom/IOD_Registry.h"
#include "host/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <array>

namespace Ostrelan::CT
{
	namespace
	{
		using ContainerFunction = std::unique_ptr<SharedImageSet> (*)(DcmItem&, const std::string&);

		/// A loader factory bound to one SOP class UID and one IOD class.
		template <typename IODClass>
		struct LoaderFactory
		{
			const char* uid;

			Dicom::IOD* operator()(DcmDataset& dataset, const std::string& sopClassUid) const
			{
				// A null result means that the UID is not this factory's; otherwise the caller
				// receives a newly allocated IOD.
				return sopClassUid == uid ? new IODClass(dataset, sopClassUid) : nullptr;
			}
		};

		using SingleFrameLoaderFactory = LoaderFactory<DicomSingleFrameConeBeamIOD>;
		using MultiFrameLoaderFactory = LoaderFactory<DicomMultiFrameConeBeamIOD>;

		const DcmTagKey kRawDataMarker(0x7037, 0x100A);
	}

	std::unique_ptr<SharedImageSet> createConeBeamContainer(DcmItem& dataset, const std::string& sopClassUid)
	{
		using namespace XraySopClasses;
		static const std::array<const char*, 7> coneBeamClasses = {
			kXrayAngiographic,		   kDigitalXrayForPresentation, kDigitalXrayForProcessing, kIntraOralForPresentation,
			kIntraOralForProcessing, kRadiofluoroscopic,			  kEnhancedXrayAngiographic};
		for (const char* uid : coneBeamClasses)
			if (sopClassUid == uid)
				return Utils::makeConeBeamData();
		// Raw Data Storage is a general class, so its UID alone does not identify a projection set
		// and the dataset must carry the marker too.
		if (sopClassUid == kRawData && dataset.tagExistsWithValue(DCM_Modality, OFTrue) &&
			dataset.tagExists(kRawDataMarker, OFFalse))
			return Utils::makeConeBeamData();
		return nullptr;
	}

	void registerDicomLoaders()
	{
		using namespace XraySopClasses;
		unregisterDicomLoaders();
		// The cast fixes the stored type to `ContainerFunction`, which the `target` lookup in
		// `unregisterDicomLoaders` must match exactly.
		Dicom::IOD_Registry::registerContainerFactory(ContainerFunction(&createConeBeamContainer));
		auto& loaders = Dicom::IOD_Registry::m_loaderFactories;
		for (const char* uid : {kXrayAngiographic, kDigitalXrayForPresentation, kDigitalXrayForProcessing,
								kIntraOralForPresentation, kIntraOralForProcessing, kRadiofluoroscopic})
			loaders.push_back(SingleFrameLoaderFactory{uid});
		loaders.push_back(MultiFrameLoaderFactory{kEnhancedXrayAngiographic});
		// Raw data keeps the helical geometry in the positioning module of the single-frame IOD.
		loaders.push_back(SingleFrameLoaderFactory{kRawData});
	}

	void unregisterDicomLoaders()
	{
		std::erase_if(Dicom::IOD_Registry::m_loaderFactories, [](const Dicom::IOD_Registry::LoaderFactory& f) {
			return f.target<SingleFrameLoaderFactory>() || f.target<MultiFrameLoaderFactory>();
		});
		std::erase_if(Dicom::IOD_Registry::m_containerFactories, [](const Dicom::IOD_Registry::ContainerFactory& f) {
			// Another function of the same signature would have the same type, so the address is
			// compared too.
			const ContainerFunction* function = f.target<ContainerFunction>();
			return function && *function == &createConeBeamContainer;
		});
	}
}
