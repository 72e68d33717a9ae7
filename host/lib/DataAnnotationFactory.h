#pragma once

#include "host/lib/FactoryBase.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Data;
	class InteractiveObject;

	/// Offers interactive annotations for data and describes data for the host's data view. The base
	/// offers nothing; plug-ins override what they provide.
	class DataAnnotationFactory : public FactoryBase
	{
	public:
		/// One line of the data view's attribute list.
		struct DataAttribute
		{
			std::string name;
			std::string value;
		};

		~DataAnnotationFactory() override = default;

		/// A new annotation of the named kind on the data (the caller owns it), or null.
		virtual InteractiveObject* createDataAnnotation(const std::string& name, Data& data) const;
		/// Kinds of annotation this factory can create on the data.
		virtual std::vector<std::string> compatibleDataAnnotations(Data& data) const;
		virtual std::string dataDescription(const Data& data) const;
		virtual std::string dataIconPath(const Data& data) const;
		virtual std::vector<DataAttribute> dataAttributes(const Data& data) const;
		/// A copy of data types this factory knows (the caller owns it), or null.
		virtual std::unique_ptr<Data> cloneData(const Data& data) const;
	};
}
