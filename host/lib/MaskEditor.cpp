/*
 * Sets, removes and reshapes masks that belong to the frames of a borrowed image set, which must
 * outlive the editor. Frame numbers pass through frameIndex, so the focused frame and bad indices
 * are resolved in one place. configure and configuration act on the focused frame alone, and only
 * once it has a box mask, for example from setMaskType.
 */
#include "host/lib/MaskEditor.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/BoxMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan
{
	namespace
	{
		const char* const kMaskEditorCategory = "Lib.MaskEditor";
	}

	MaskEditor::MaskEditor(SharedImageSet& images)
		: m_images(images)
	{
	}

	MaskEditor::~MaskEditor() = default;

	void MaskEditor::compute()
	{
		setStatus(Success);
	}

	bool MaskEditor::setMaskMode(int mode)
	{
		if (mode != 0)
		{
			Log::log(Log::WARNING, kMaskEditorCategory, "Mask mode " + std::to_string(mode) + " is not supported; the mode stays 0 (keep inside).");
			return false;
		}
		m_mode = mode;
		return true;
	}

	int MaskEditor::frameIndex(int i) const
	{
		// The focus index is range-checked like a given one, so an empty set yields −1.
		const int index = i == -1 ? m_images.focusIndex() : i;
		return index >= 0 && index < m_images.size() ? index : -1;
	}

	bool MaskEditor::setMaskType(int type, int frame)
	{
		const int index = frameIndex(frame);
		if (index < 0)
		{
			Log::log(Log::WARNING, kMaskEditorCategory, "No frame " + std::to_string(frame) + " to edit the mask of.");
			return false;
		}
		if (type == 0)
		{
			// Skipping the call when there is no mask avoids announcing a change that did not
			// happen.
			if (m_images.mask(index))
				m_images.setMask(nullptr, index);
			return true;
		}
		if (type == 3)
		{
			// An existing box keeps its limits; a mask of another kind is replaced.
			if (!dynamic_cast<BoxMask*>(m_images.mask(index).get()))
				m_images.setMask(std::make_shared<BoxMask>(m_images.get(index)->dimensions()), index);
			return true;
		}
		Log::log(Log::WARNING, kMaskEditorCategory, "Mask type " + std::to_string(type) + " is not supported (0 none, 3 box).");
		return false;
	}

	std::shared_ptr<Mask> MaskEditor::mask(int i) const
	{
		const int index = frameIndex(i);
		return index < 0 ? nullptr : m_images.mask(index);
	}

	void MaskEditor::configure(const Properties* properties)
	{
		const int index = frameIndex(-1);
		if (!properties || index < 0)
			return;
		auto* box = dynamic_cast<BoxMask*>(m_images.mask(index).get());
		if (!box)
			return;
		// Starting from the current corners lets properties that hold only "max" leave the lower
		// corner where it is.
		Eigen::Vector3f min = box->min(), max = box->max();
		const bool hasMin = properties->param("min", min);
		const bool hasMax = properties->param("max", max);
		if (!hasMin && !hasMax)
			return;
		box->setBox(min, max);
		SharedImage* image = m_images.get(index);
		// setBox alters the mask in place without passing through setMask, so the change has to be
		// announced here.
		image->signalPropertiesChanged.emitSignal(image);
	}

	void MaskEditor::configuration(Properties* properties) const
	{
		const int index = frameIndex(-1);
		if (!properties || index < 0)
			return;
		if (const auto* box = dynamic_cast<const BoxMask*>(m_images.mask(index).get()))
			box->configuration(properties);
	}
}
