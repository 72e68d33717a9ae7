#pragma once

#include "host/core/Signal.h"
#include "host/lib/Data.h"
#include "host/lib/Image.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Core>

#include <atomic>
#include <memory>
#include <mutex>

namespace Ostrelan
{
	class MemImage;
	class GlImage;
	class Mask;
	class Deformation;

	/// One image with a CPU copy (MemImage), a GPU copy (GlImage) or both, kept in step on demand, plus its
	/// placement in the world and its mask and deformation.
	///
	/// Dirty flags: setDirtyMem() says the CPU copy was written and is the newer one; setDirtyGl() says the
	/// GPU copy was written. The other copy is refreshed when it is next asked for (syncMem/syncGl, mem(),
	/// gl(), sharedMem()). Transfers need a current GL context on the calling thread; without one the
	/// stale copy stays as it is and the sync reports false.
	///
	/// Image coordinates are millimetres with the origin at the image centre; texture coordinates run over
	/// [0, 1] with the origin at the top-left corner (v grows downwards, along the rows). For a 2-D image the
	/// texture's third coordinate is the image's z divided by the slice thickness (w = 0 is the image plane).
	class SharedImage
	{
	public:
		explicit SharedImage(std::shared_ptr<MemImage> mem);
		explicit SharedImage(std::unique_ptr<MemImage> mem);
		explicit SharedImage(std::shared_ptr<GlImage> gl);
		explicit SharedImage(std::unique_ptr<GlImage> gl);
		virtual ~SharedImage();

		SharedImage(const SharedImage&) = delete;
		SharedImage& operator=(const SharedImage&) = delete;

		/// A deep copy of the pixels (of the newer copy) with the same matrix, mask and deformation handles.
		/// When only a newer GPU copy exists and no context is current, the copy holds the stale CPU pixels.
		std::unique_ptr<SharedImage> clone() const;
		/// Replaces the pixels by another image (descriptor included); matrix, mask and deformation stay.
		void assign(std::shared_ptr<MemImage> mem);
		void assign(std::shared_ptr<GlImage> gl);

		/// The descriptor of the current copy (the CPU copy when it exists).
		const ImageDescriptor& descriptor() const;
		ImageDescriptorWorld descriptorWorld() const;
		size_t size() const;
		int dimension() const;
		Eigen::Vector3i dimensions() const;
		Eigen::Vector3d extent() const;
		Eigen::Vector3d spacing() const;
		/// Sets the spacing on every copy; refused (false) for non-positive or non-finite values.
		bool setSpacing(const Eigen::Vector3d& spacing, bool isMetric);
		/// Sets the value mapping on every copy.
		void setShift(double shift);
		void setScale(double scale);

		/// The CPU copy, brought up to date with a newer GPU copy; empty when there is no CPU copy.
		std::shared_ptr<MemImage> sharedMem() const;
		/// The CPU copy, created from the GPU copy when missing; null when neither can be had.
		MemImage* mem() const;
		/// The copy that currently holds the newer pixels (the CPU copy when both are current).
		Image* img() const;
		/// The GPU copy, created or refreshed from the CPU copy when needed; null without a context or for
		/// a pixel type without GPU form. Drawing into it is announced with setDirtyGl().
		GlImage* gl() const;
		/// The GPU copy if there is one (current or not), without creating it.
		std::shared_ptr<const GlImage> hasGl() const;
		/// Whether there is a CPU copy.
		bool hasMem() const;

		/// Brings the CPU copy up to date (creating it when missing). False when no current copy exists or the
		/// GPU copy cannot be read (no context).
		virtual bool syncMem() const;
		/// Brings the GPU copy up to date (creating it when missing). False without a context, for double
		/// images and when there is no CPU copy to upload.
		bool syncGl() const;
		/// Both.
		bool sync() const;
		/// Keeps only the copy at the location, brought up to date first. False (nothing dropped) when that
		/// copy cannot be made current.
		bool makeExclusive(Image::Location location);

		/// The CPU copy has been written and is the newer one.
		void setDirtyMem();
		/// The GPU copy has been written and is the newer one.
		void setDirtyGl();
		/// How often setDirtyMem / setDirtyGl were called on this image.
		int dirtyMemCount() const { return m_dirtyMemCount.load(); }
		int dirtyGlCount() const { return m_dirtyGlCount.load(); }
		/// Whether the CPU / GPU copy exists and holds the newest pixels.
		bool isMemCurrent() const;
		bool isGlCurrent() const;

		/// Placement: matrix() maps world to image coordinates, matrixToWorld() is its inverse.
		Eigen::Matrix4d matrix() const;
		void setMatrix(const Eigen::Matrix4d& worldToImage);
		Eigen::Matrix4d matrixToWorld() const;
		void setMatrixToWorld(const Eigen::Matrix4d& imageToWorld);
		Eigen::Matrix4d matrixFromWorld() const { return matrix(); }
		void setMatrixFromWorld(const Eigen::Matrix4d& worldToImage) { setMatrix(worldToImage); }

		Eigen::Matrix4d textureToImageMatrix() const;
		Eigen::Matrix4d imageToTextureMatrix() const;
		Eigen::Matrix4d textureToWorldMatrix() const;
		Eigen::Matrix4d worldToTextureMatrix() const;
		Eigen::Matrix4d pixelToWorldMatrix() const;
		Eigen::Matrix4d worldToPixelMatrix() const;
		Eigen::Vector3d pixelToWorld(const Eigen::Vector3d& pixel) const;
		Eigen::Vector3d worldToPixel(const Eigen::Vector3d& world) const;

		/// The modality of this image on its own (for an image that stands for something other than the rest
		/// of its set, such as the region around a reconstructed volume); AnyModality unless set. Clones keep it.
		Data::Modality modality() const { return m_modality.load(); }
		void setModality(Data::Modality modality) { m_modality = modality; }

		/// Attachments; safe to read from several threads.
		std::shared_ptr<Mask> mask() const;
		void setMask(std::shared_ptr<Mask> mask);
		std::shared_ptr<Deformation> deformation() const;
		void setDeformation(std::shared_ptr<Deformation> deformation);

		/// Emitted by setDirtyMem, setDirtyGl and assign (on the calling thread).
		Signal<SharedImage*> signalImageChanged;
		/// Emitted when the matrix changed.
		Signal<SharedImage*> signalMatrixChanged;
		/// Emitted when spacing, value mapping, mask or deformation changed.
		Signal<SharedImage*> signalPropertiesChanged;

	private:
		SharedImage();
		const Image* currentUnlocked() const;
		bool syncMemUnlocked() const;
		bool syncGlUnlocked() const;

		mutable std::mutex m_mutex;
		mutable std::shared_ptr<MemImage> m_mem;
		mutable std::shared_ptr<GlImage> m_gl;
		mutable bool m_memCurrent = false;
		mutable bool m_glCurrent = false;
		Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
		std::shared_ptr<Mask> m_mask;
		std::shared_ptr<Deformation> m_deformation;
		std::atomic<int> m_dirtyMemCount{0};
		std::atomic<int> m_dirtyGlCount{0};
		std::atomic<Data::Modality> m_modality{Data::AnyModality};
	};
}
