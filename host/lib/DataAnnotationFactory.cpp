/*
 * Supplies the neutral defaults of the annotation interface: null, an empty list or an empty
 * string, whatever the data. A plug-in can therefore override single methods, and callers must be
 * ready for null and empty results.
 */
#include "host/lib/DataAnnotationFactory.h"

#include "host/lib/Data.h"

namespace Ostrelan
{
	InteractiveObject* DataAnnotationFactory::createDataAnnotation(const std::string&, Data&) const
	{
		return nullptr;
	}

	std::vector<std::string> DataAnnotationFactory::compatibleDataAnnotations(Data&) const
	{
		return {};
	}

	std::string DataAnnotationFactory::dataDescription(const Data&) const
	{
		return std::string();
	}

	std::string DataAnnotationFactory::dataIconPath(const Data&) const
	{
		return std::string();
	}

	std::vector<DataAnnotationFactory::DataAttribute> DataAnnotationFactory::dataAttributes(const Data&) const
	{
		return {};
	}

	std::unique_ptr<Data> DataAnnotationFactory::cloneData(const Data&) const
	{
		return nullptr;
	}
}
