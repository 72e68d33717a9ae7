#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::Dicom
{
	class IOD;

	/// The process-wide registry of DICOM readers: loader factories that make an IOD for an instance and
	/// container factories that make the image set a series is loaded into. Factories are asked in
	/// registration order; the first that answers wins. Whoever registers a factory whose code lives in a
	/// plug-in withdraws it before that code is unloaded (the lists are plain, so erase what you added).
	class IOD_Registry
	{
	public:
		/// Makes an IOD for an instance of the given SOP class UID, owned by the caller, or null to decline.
		using LoaderFactory = std::function<IOD*(DcmDataset&, const std::string&)>;
		/// Makes the image set for a series whose first instance has the given SOP class UID, or null.
		using ContainerFactory = std::function<std::unique_ptr<SharedImageSet>(DcmDataset&, const std::string&)>;

		static void registerContainerFactory(ContainerFactory factory);

		/// The IOD for an instance: the first loader factory that answers, else the host's
		/// `MultiFrameImageIOD`.
		static std::unique_ptr<IOD> createIOD(DcmDataset& dataset, const std::string& sopClassUid);
		/// The container for a series: the first container factory that answers, else a plain image set.
		static std::unique_ptr<SharedImageSet> createContainer(DcmDataset& dataset, const std::string& sopClassUid);

		/// The lists (never destroyed, so that a plug-in object deleted at process exit can still withdraw
		/// its factories).
		static std::vector<LoaderFactory>& m_loaderFactories;
		static std::vector<ContainerFactory>& m_containerFactories;
	};
}
