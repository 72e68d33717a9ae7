#pragma once

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/SourceDataComponent.h"

#include "host/core/Configurable.h"
#include "host/core/SubProperty.h"

namespace Ostrelan::CT
{
	/// One frame's geometry held as two configurable components, so that a generator can store frame
	/// geometries with its settings. It carries no detector descriptor.
	class FullGeometryRepresentationWrapper : public Configurable
	{
	public:
		FullGeometryRepresentationWrapper() = default;
		FullGeometryRepresentationWrapper(const FullGeometryRepresentationWrapper& other);
		FullGeometryRepresentationWrapper& operator=(const FullGeometryRepresentationWrapper& other);
		~FullGeometryRepresentationWrapper() override;

		/// Copies a component into the sub-property with its announcements held back, then announces one
		/// change of the sub-property.
		void setSource(const SourceDataComponent& source);
		void setDetector(const DetectorDataComponent& detector);

		SubProperty<SourceDataComponent> p_sourceComponent{"sourceComponent", SourceDataComponent(), this};
		SubProperty<DetectorDataComponent> p_detectorComponent{"detectorComponent", DetectorDataComponent(), this};
	};
}
