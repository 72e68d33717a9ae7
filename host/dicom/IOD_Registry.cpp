/*
 * Chooses the reader and the image set for an instance by asking factories in turn, with a host
 * default when all decline, so neither create function returns null. A factory must not change the
 * list it is called from, as that would invalidate the running loop.
 */
#include "host/dicom/IOD_Registry.h"

#include "host/dicom/MultiFrameImageIOD.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::Dicom
{
	std::vector<IOD_Registry::LoaderFactory>& IOD_Registry::m_loaderFactories = *new std::vector<LoaderFactory>();
	std::vector<IOD_Registry::ContainerFactory>& IOD_Registry::m_containerFactories = *new std::vector<ContainerFactory>();

	void IOD_Registry::registerContainerFactory(ContainerFactory factory)
	{
		m_containerFactories.push_back(std::move(factory));
	}

	std::unique_ptr<IOD> IOD_Registry::createIOD(DcmDataset& dataset, const std::string& sopClassUid)
	{
		// An empty std::function would throw when called, so it counts as declining. The raw
		// pointer is wrapped at once, which passes ownership to the caller.
		for (const LoaderFactory& factory : m_loaderFactories)
			if (IOD* iod = factory ? factory(dataset, sopClassUid) : nullptr)
				return std::unique_ptr<IOD>(iod);
		return std::make_unique<MultiFrameImageIOD>(dataset, sopClassUid);
	}

	std::unique_ptr<SharedImageSet> IOD_Registry::createContainer(DcmDataset& dataset, const std::string& sopClassUid)
	{
		for (const ContainerFactory& factory : m_containerFactories)
			if (std::unique_ptr<SharedImageSet> set = factory ? factory(dataset, sopClassUid) : nullptr)
				return set;
		return std::make_unique<SharedImageSet>();
	}
}
