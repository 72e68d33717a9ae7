#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"

namespace Ostrelan::CT
{
	/// Where a relative transformation acts (world or detector space) and whether the source moves with
	/// the detector.
	class RelativeTransformationConfig : public Configurable
	{
	public:
		enum TransformationReference
		{
			World = 0,
			Detector = 1
		};

		RelativeTransformationConfig();
		RelativeTransformationConfig(const RelativeTransformationConfig& other);
		/// Copies both settings; "reference" announces a change in any case.
		RelativeTransformationConfig& operator=(const RelativeTransformationConfig& other);
		~RelativeTransformationConfig() override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		Parameter<bool> p_keepSourceFixedRelativeToDetector{"keepSourceFixedRelativeToDetector", true, this};
		Parameter<TransformationReference> p_reference{"reference", World, this};
	};
}
