#pragma once

#include "host/lib/DataAnnotationFactory.h"

namespace Ostrelan::CT
{
	/// The plug-in's data-annotation factory: it offers no annotation and describes no data, so every
	/// operation answers with the base's null or empty value.
	class CTDataAnnotationFactory : public DataAnnotationFactory
	{
	public:
		CTDataAnnotationFactory() = default;
		~CTDataAnnotationFactory() override = default;
	};
}
