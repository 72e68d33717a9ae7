#pragma once

#include "ct/data/GeometryGenerator.h"
#include "ct/data/RelativeTransformationSetupWrapper.h"

#include "host/core/SubProperty.h"

#include <memory>
#include <vector>

namespace Ostrelan::CT::detail
{
	/// A generator base with one transformation setup per frame ("transformationSetup-" and the frame's
	/// persistent index) and the hidden count "numTransformationSetups".
	class PerFrameTransformationGeneratorBase : public GeometryGenerator
	{
	public:
		using Entry = SubProperty<RelativeTransformationSetupWrapper>;

		PerFrameTransformationGeneratorBase() = default;
		/// One default setup per frame of the set.
		explicit PerFrameTransformationGeneratorBase(const SharedImageSet& set);
		PerFrameTransformationGeneratorBase(const PerFrameTransformationGeneratorBase& other);
		PerFrameTransformationGeneratorBase& operator=(const PerFrameTransformationGeneratorBase& other);
		~PerFrameTransformationGeneratorBase() override = 0;

		/// Resizes the list to the stored count (fewer: the leading setups stay; more: all are recreated),
		/// then lets every setup read its block.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		int numTransformationSetups() const { return int(m_setups.size()); }
		RelativeTransformationSetupWrapper& transformationSetup(int i) { return m_setups[size_t(i)]->value(); }
		const RelativeTransformationSetupWrapper& transformationSetup(int i) const { return m_setups[size_t(i)]->value(); }

	private:
		void createSetups(int count);

		std::vector<std::unique_ptr<Entry>> m_setups;
	};
}
