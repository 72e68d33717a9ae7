#pragma once

// Helpers shared by the panel tests of this folder: a log capture, answers for the host's file dialogs,
// widget look-up by object name and a legacy cone-beam projection set.

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "host/core/Log.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/common/LogCapture.h"

#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::CT::PanelTest
{
	using Ostrelan::TestSupport::LogCapture;

	/// Answers every host file dialog with the next of the given texts ("" is a cancel) and records the
	/// requests; the native dialogs come back at the end of the scope.
	class DialogAnswers
	{
	public:
		explicit DialogAnswers(std::vector<QString> answers)
			: m_answers(std::move(answers))
		{
			QtHelpers::setDialogAnswerSource([this](const QtHelpers::DialogRequest& request) {
				requests.push_back(request);
				if (m_next >= m_answers.size())
					return QString();
				return m_answers[m_next++];
			});
		}
		~DialogAnswers() { QtHelpers::setDialogAnswerSource({}); }
		std::vector<QtHelpers::DialogRequest> requests;

	private:
		std::vector<QString> m_answers;
		size_t m_next = 0;
	};

	template <class T>
	T* child(QWidget* parent, const char* name)
	{
		T* found = parent->findChild<T*>(name);
		EXPECT_NE(found, nullptr) << name;
		return found;
	}

	/// A set of `frames` 2-D X-ray frames with cone-beam metadata in the legacy geometry mode.
	inline std::unique_ptr<SharedImageSet> legacySet(int frames, int size = 8)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
			set->add(MemImage::create(ImageDescriptor(PixelType::Float, size, size, 1, 1)));
		set->setModality(Data::XRay);
		auto& metadata = *set->components().add(std::make_unique<ConeBeamMetadata>());
		ConeBeamGeometry& g = metadata.geometry();
		g.m_pars[ConeBeamGeometry::SourceDetDistance] = 1200;
		g.m_pars[ConeBeamGeometry::SourcePatDistance] = 700;
		g.m_pars[ConeBeamGeometry::DetSizeX] = 300;
		g.m_pars[ConeBeamGeometry::DetSizeY] = 300;
		g.m_pars[ConeBeamGeometry::AngleRange] = 360;
		g.m_pars[ConeBeamGeometry::ReconSize] = 100;
		g.m_useMatrices = false;
		return set;
	}

	/// Two plain X-ray frames of size² float pixels (no cone-beam metadata) holding 100 + (k mod 7) at pixel k.
	inline std::unique_ptr<SharedImageSet> plainShots(int size)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < 2; ++i)
		{
			auto frame = MemImage::create(ImageDescriptor(PixelType::Float, size, size, 1, 1));
			auto* p = static_cast<float*>(frame->data());
			for (int k = 0; k < size * size; ++k)
				p[k] = 100.f + float(k % 7);
			set->add(std::move(frame));
		}
		set->setModality(Data::XRay);
		return set;
	}
}
