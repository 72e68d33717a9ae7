/*
 * Enters the generator kinds into the factory, each under a fixed id and with a function that
 * creates it. Registration has to run before anything lists the kinds or creates one by id.
 */
#include "ct/data/GeometryGeneratorRegistration.h"

#include "ct/data/MotionModelGenerator.h"
#include "ct/data/ParametricGeometryGenerator.h"
#include "ct/data/RelativeGlobalTransformationGenerator.h"
#include "ct/data/RelativePerFrameTransformationGenerator.h"
#include "ct/data/SnapshotGenerator.h"
#include "ct/registry/Registries.h"

#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	namespace
	{
		template <typename T>
		void registerKind(GeometryGeneratorFactory& factory, const std::string& id)
		{
			// A second call finds the ids present and changes nothing.
			if (factory.hasType(id))
				return;
			factory.registerType<T>(id, [](std::optional<std::reference_wrapper<const SharedImageSet>> set) {
				return set ? std::make_unique<T>(set->get()) : std::make_unique<T>();
			});
		}
	}

	void registerGeometryGenerators()
	{
		GeometryGeneratorFactory& factory = Singleton<GeometryGeneratorFactory>::instance();
		// These ids also serve to recreate a generator from saved settings, so changing one makes
		// settings stored under the old id unreadable.
		registerKind<SnapshotGenerator>(factory, "SnapshotGenerator");
		registerKind<RelativeGlobalTransformationGenerator>(factory, "RelativeGlobalTransformationGenerator");
		registerKind<RelativePerFrameTransformationGenerator>(factory, "RelativePerFrameTransformationGenerator");
		registerKind<ParametricGeometryGenerator>(factory, "ParametricGeometryGenerator");
		registerKind<MotionModelGenerator>(factory, "MotionModelGenerator");
	}
}
