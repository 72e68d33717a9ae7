#pragma once

#include "host/core/Flags.h"
#include "host/lib/Data.h"
#include "host/lib/ElementwiseDataComponentData.h"
#include "host/lib/Selectable.h"
#include "host/lib/SharedImage.h"

#include <Eigen/Core>

#include <memory>
#include <mutex>
#include <vector>

namespace Ostrelan
{
	class Image;
	class Properties;
	class MemImage;
	class GlImage;
	class Mask;
	class Deformation;

	/// An ordered list of frames (shared images) with set-wide and per-frame data components, a selection
	/// with a focus, a set mask and deformation, properties and per-frame timestamps.
	///
	/// Frame index -1 stands for the focused frame in frame accessors (get, img, mem, gl, matrix, ...); for
	/// mask and deformation it stands for the set-wide attachment. The same shared image may be a frame
	/// several times; per-frame matrix, mask and deformation live in the frame's image.
	class SharedImageSet : public Data, public Selectable, public ElementwiseDataComponentData
	{
	public:
		enum CloneOptions : int
		{
			/// Everything except the images: an empty set with the set-wide settings and components.
			WithoutImages = 1,
			/// The copy refers to the same images as the original instead of copies of them.
			ShareImages = 4
		};

		SharedImageSet();
		explicit SharedImageSet(std::shared_ptr<SharedImage> image);
		explicit SharedImageSet(std::unique_ptr<MemImage> image);
		~SharedImageSet() override;

		SharedImageSet(const SharedImageSet&) = delete;
		SharedImageSet& operator=(const SharedImageSet&) = delete;

		/// A copy: deep (images cloned) by default; without images for WithoutImages; with the same image
		/// handles for ShareImages. Set-wide and per-frame components, selection, properties, modality, name,
		/// set mask and deformation and timestamps are copied in every case (per-frame data and timestamps
		/// only when frames are copied).
		std::unique_ptr<SharedImageSet> clone(Flags<CloneOptions> options = {}) const;
		std::unique_ptr<SharedImageSet> clone(int options) const;

		/// 1 for one 2-D frame, 2 for one volume, 3 for several 2-D frames, 4 for several volumes, 0 when empty.
		Kind kind() const override;

		int size() const;
		bool empty() const { return size() == 0; }
		/// The frame index that -1 stands for: the focus, clamped to the frames.
		int focusIndex() const;

		/// Frame accessors; null for an index outside the set.
		SharedImage* get(int i = -1) const;
		std::shared_ptr<SharedImage> getShared(int i = -1) const;
		Image* img(int i = -1) const;
		MemImage* mem(int i = -1) const;
		GlImage* gl(int i = -1) const;
		bool hasGl(int i = -1) const;
		/// All frames, in order.
		std::vector<std::shared_ptr<SharedImage>> images() const;
		/// The frames that the selection designates under the policy, in order.
		std::vector<std::shared_ptr<SharedImage>> selectedImages(Selection::NonePolicy policy = Selection::EmptyIsAll) const;

		/// Appends a frame (null is refused with std::invalid_argument).
		void add(std::shared_ptr<SharedImage> image);
		void add(std::unique_ptr<MemImage> image);
		void add(std::unique_ptr<GlImage> image);
		/// Replaces the image of frame i (per-frame components and timestamp stay); false for an index
		/// outside the set or a null image.
		bool replace(int i, std::shared_ptr<SharedImage> image);
		/// Removes n frames starting at i (clipped to the set); the selection keeps the remaining frames.
		void remove(int i, int n = 1);
		void clear();
		/// Creates or refreshes the GPU copies of all frames; false when one of them could not be made.
		bool uploadGl();
		/// Whether all frames have the same pixel type, dimensions, channels and spacing.
		bool allEqual() const;

		/// Per-frame placement (delegated to the frame's image). The flag asks for a transformation-changed
		/// announcement of the set.
		Eigen::Matrix4d matrix(int i = -1) const;
		void setMatrix(const Eigen::Matrix4d& worldToImage, int i = -1, bool announce = false);
		Eigen::Matrix4d matrixToWorld(int i) const;
		void setMatrixToWorld(const Eigen::Matrix4d& imageToWorld, int i, bool announce = false);
		void setMatrixFromWorld(const Eigen::Matrix4d& worldToImage, int i, bool announce = false);
		/// The set's placement is that of its focused frame (identity for an empty set); setting it sets
		/// every frame.
		Eigen::Matrix4d matrixToWorld() const override;
		void setMatrixToWorld(const Eigen::Matrix4d& imageToWorld) override;
		using Data::matrixFromWorld;
		using Data::setMatrixFromWorld;

		/// Masks: index -1 is the set mask, others the frame's mask. Safe to call from several threads.
		std::shared_ptr<Mask> mask(int i = -1) const;
		void setMask(std::shared_ptr<Mask> mask, int i = -1);
		void setMask(int i, std::shared_ptr<Mask> mask) { setMask(std::move(mask), i); }
		std::shared_ptr<Deformation> deformation(int i = -1) const;
		void setDeformation(std::shared_ptr<Deformation> deformation, int i = -1);
		void setDeformation(int i, std::shared_ptr<Deformation> deformation) { setDeformation(std::move(deformation), i); }

		/// Set-wide settings ("topDown", "filename", "name", ...), copied by clone.
		Properties& properties() { return *m_properties; }
		const Properties& properties() const { return *m_properties; }

		/// Per-frame timestamps; NaN where unset.
		void setTimestamp(double t, int i);
		double timestamp(int i) const;
		bool hasTimestamps() const;

	private:
		int resolve(int i) const;
		void appendFrame(std::shared_ptr<SharedImage> image);

		mutable std::mutex m_mutex;
		std::vector<std::shared_ptr<SharedImage>> m_images;
		std::vector<double> m_timestamps;
		std::shared_ptr<Mask> m_mask;
		std::shared_ptr<Deformation> m_deformation;
		std::unique_ptr<Properties> m_properties;
	};
}
