#pragma once

#include "host/lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>

namespace Ostrelan
{
	class Mask;
	class SharedImageSet;

	/// Edits the masks of the frames of an image set. The masks live on the frames
	/// (SharedImageSet::setMask(mask, i)); every change (a mask set or removed, its box moved) is announced on
	/// the frame image's signalPropertiesChanged, once per change.
	///
	/// Mask mode 0 keeps the inside of the shapes (the only mode). Mask types: 0 none (removes the frame's
	/// mask), 3 box (a BoxMask over the frame's grid, see BoxMask). Frame index −1 is the focused frame.
	///
	/// Settings (configure/configuration): "min" and "max" (Vector3f) of the focused frame's box mask; without
	/// one, configure changes nothing and configuration writes nothing. compute does nothing: the editor
	/// works through its calls.
	class MaskEditor : public Algorithm
	{
	public:
		explicit MaskEditor(SharedImageSet& images);
		~MaskEditor() override;

		void compute() override;

		/// Only mode 0 (keep inside) exists; another mode is refused with a warning.
		bool setMaskMode(int mode);
		int maskMode() const { return m_mode; }

		/// Type 3 gives the frame a box mask over its whole grid unless it has one already; type 0 removes the
		/// frame's mask. False (with a warning) for another type or a frame outside the set.
		bool setMaskType(int type, int frame = -1);

		/// The mask of frame i (−1: the focused frame); null when it has none.
		std::shared_ptr<Mask> mask(int i = -1) const;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

	private:
		/// The frame index that i stands for, or −1 when it names no frame.
		int frameIndex(int i) const;

		SharedImageSet& m_images;
		int m_mode = 0;
	};
}
