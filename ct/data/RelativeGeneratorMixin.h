#pragma once

#include "ct/data/GeometryGenerator.h"

#include "host/core/Properties.h"
#include "host/core/SubProperty.h"

#include <memory>
#include <string>
#include <type_traits>

namespace Ostrelan::CT::detail
{
	/// The generator that a relative generator built on the set starts from: a clone of the set's
	/// selected generator, or a snapshot of the set's current geometry.
	std::unique_ptr<GeometryGenerator> initialWrappedGenerator(const SharedImageSet& set);
	/// A new generator of the registered kind, null (reported by the registry) for an unknown id.
	std::unique_ptr<GeometryGenerator> createGeneratorById(const std::string& id);

	/// Adds a wrapped generator ("generator") to a generator base: its creation from a set, its
	/// persistence and its part in equality.
	template <typename Base>
	class RelativeGeneratorMixin : public Base
	{
		static_assert(std::is_base_of_v<GeometryGenerator, Base>);

	public:
		RelativeGeneratorMixin() = default;

		explicit RelativeGeneratorMixin(const SharedImageSet& set)
			: Base(set)
		{
			p_generator.setValue(initialWrappedGenerator(set));
			p_generator.setAttribute("collapsible", "false");
		}

		RelativeGeneratorMixin(const RelativeGeneratorMixin& other)
			: Base(other)
			, p_generator("generator", other.p_generator ? other.p_generator->clone() : nullptr, this)
		{
			for (const auto& [name, value] : other.p_generator.attributes())
				p_generator.setAttribute(name, value);
		}

		RelativeGeneratorMixin& operator=(const RelativeGeneratorMixin& other)
		{
			if (this != &other)
			{
				Base::operator=(other);
				p_generator.setValue(other.p_generator ? other.p_generator->clone() : nullptr);
			}
			return *this;
		}

		~RelativeGeneratorMixin() override = default;

		/// Creates the wrapped generator from the stored "id" when there is none or when the stored id
		/// names another kind; a stored block of an unknown kind is never read into the present generator.
		void configure(const Properties* properties) override
		{
			if (!properties)
				return;
			const Properties* block = properties->subProperties("generator");
			std::string storedId;
			if (block)
				block->param("id", storedId);
			bool readBlock = true;
			if (block && (!p_generator || (!storedId.empty() && p_generator->id() != storedId)))
			{
				if (std::unique_ptr<GeometryGenerator> created = createGeneratorById(storedId))
					p_generator.setValue(std::move(created));
				else
					readBlock = false;
			}
			if (readBlock)
				Base::configure(properties);
			else
			{
				Properties withoutGenerator = *properties;
				while (Properties* g = withoutGenerator.subProperties("generator", false))
					withoutGenerator.deleteSubProperty(g);
				Base::configure(&withoutGenerator);
			}
		}

		GeometryGenerator* wrappedGenerator() const { return p_generator.get(); }
		void setWrappedGenerator(std::unique_ptr<GeometryGenerator> generator) { p_generator.setValue(std::move(generator)); }

		SubProperty<std::unique_ptr<GeometryGenerator>> p_generator{"generator", nullptr, this};

	protected:
		bool isEqual(const GeometryGenerator& other) const override
		{
			const auto* o = dynamic_cast<const RelativeGeneratorMixin*>(&other);
			if (!o)
				return false;
			if (!p_generator && !o->p_generator)
				return true;
			if (!p_generator || !o->p_generator)
				return false;
			return *p_generator == *o->p_generator;
		}

		/// The wrapped generator's geometry of the frame; a relative generator without one cannot compute.
		GeometryUtils::FullGeometryRepresentation wrappedGeometry(const SharedImageSet& set, int frame) const;
	};

	/// Reports the missing wrapped generator of a relative generator.
	[[noreturn]] void throwMissingWrappedGenerator(const std::string& kind);

	template <typename Base>
	GeometryUtils::FullGeometryRepresentation RelativeGeneratorMixin<Base>::wrappedGeometry(const SharedImageSet& set, int frame) const
	{
		if (!p_generator)
			throwMissingWrappedGenerator(this->id());
		return p_generator->computeFullGeometryRepresentation(set, frame);
	}
}
