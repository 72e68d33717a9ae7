#pragma once

#include "ct/data/FullGeometryRepresentation.h"

#include "host/core/Configurable.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class ParameterWrapperBase;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Abstract source of the geometry of every frame of a projection set. A kind computes one frame
	/// from its own settings; the base keeps the frame's own persistent index, persists the kind under a
	/// hidden "id" (by which the generator registry recreates it) and defines equality.
	///
	/// A kind that cannot compute a frame (no stored geometry for its persistent index, no wrapped
	/// generator) throws `std::runtime_error` with a message naming the cause; the metadata reports it
	/// and writes nothing.
	class GeometryGenerator : public Configurable
	{
	public:
		GeometryGenerator() = default;
		explicit GeometryGenerator(const SharedImageSet& set);
		GeometryGenerator(const GeometryGenerator& other) = default;
		GeometryGenerator& operator=(const GeometryGenerator& other) = default;
		~GeometryGenerator() override = 0;

		virtual std::unique_ptr<GeometryGenerator> clone() const = 0;
		virtual std::string id() const = 0;

		/// Writes "id" (hidden), then every registered setting.
		void configuration(Properties* properties) const override;

		/// The kind's geometry of the frame, carrying the frame's own persistent index and range.
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentation(const SharedImageSet& set, int frame) const;
		/// Every frame in order, whatever the selection.
		std::vector<GeometryUtils::FullGeometryRepresentation> computeFullGeometryRepresentation(const SharedImageSet& set) const;

		/// Same kind and equal settings as far as the kind defines them.
		bool operator==(const GeometryGenerator& other) const;
		bool operator!=(const GeometryGenerator& other) const { return !(*this == other); }

		/// The optimisable numeric settings as one parameter vector; the wrapper refers to this generator's
		/// settings and to the set, which must outlive it.
		std::unique_ptr<ParameterWrapperBase> createParameterWrapper(SharedImageSet& set) const;

	protected:
		/// Called only when the ids agree.
		virtual bool isEqual(const GeometryGenerator& other) const = 0;

	private:
		virtual GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set,
																								int frame) const = 0;
	};
}
