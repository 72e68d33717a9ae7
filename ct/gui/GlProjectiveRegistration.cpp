/*
 * Makes the two projective scene objects creatable by name through the host's object factory. A
 * static entry runs the registration on plug-in init; from then on each creator checks the data
 * and object lists it is given and answers null, rather than an object, when they do not fit.
 */
#include "ct/gui/GlProjectiveRegistration.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/gui/GlProjectiveAnnotation.h"
#include "ct/gui/GlProjectiveObject.h"
#include "ct/registry/GuiRegistrations.h"
#include "host/gl/GlAnnotation.h"
#include "host/gl/GlObjectFactory.h"
#include "host/lib/SharedImageSet.h"

#include <memory>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		/// The projection set of the data list when it is exactly one cone-beam set, else null.
		const SharedImageSet* onlyConeBeamSet(const std::vector<Data*>& data)
		{
			if (data.size() != 1)
				return nullptr;
			// A null element casts to null just like data of another type, so the test below
			// covers both.
			const auto* set = dynamic_cast<const SharedImageSet*>(data.front());
			return set && Utils::isConeBeamData(*set) ? set : nullptr;
		}
	}

	// The plug-in runs this on every init while this library is loaded.
	const GuiRegistrations::Entry projectiveObjects("Ostrelan.CT.ProjectiveObjects", [] { registerProjectiveObjects(); });

	void registerProjectiveObjects()
	{
		GlObjectFactory& factory = GlObjectFactory::get();
		factory.registerType("GlProjectiveObject",
			[](const std::vector<Data*>& data, const std::vector<GlObject*>& objects) -> std::unique_ptr<GlObject> {
				const SharedImageSet* set = onlyConeBeamSet(data);
				// The size is tested before front(), which is undefined on an empty list, and the
				// null test precedes the dereference below.
				if (!set || objects.size() != 1 || !objects.front())
					return nullptr;
				return std::make_unique<GlProjectiveObject>(*objects.front(), *set);
			});
		factory.registerType("GlProjectiveAnnotation",
			[](const std::vector<Data*>& data, const std::vector<GlObject*>& objects) -> std::unique_ptr<GlObject> {
				const SharedImageSet* set = onlyConeBeamSet(data);
				auto* annotation = objects.size() == 1 ? dynamic_cast<GlAnnotation*>(objects.front()) : nullptr;
				if (!set || !annotation)
					return nullptr;
				return std::make_unique<GlProjectiveAnnotation>(*annotation, *set);
			});
	}
}
