#pragma once

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::ML
{
	/// The kinds of element a data item holds; images come first.
	enum class ElementType : int
	{
		Image = 0,
		Keypoints = 1,
		BoundingBoxes = 2,
		Vector = 3
	};

	/// Key points of a batch: for every frame a list of channels, each a list of points (x, y, z; z is 0
	/// for 2-D points).
	class KeypointSet
	{
	public:
		using Channel = std::vector<Eigen::Vector3d>;
		using Frame = std::vector<Channel>;

		KeypointSet() = default;
		explicit KeypointSet(std::vector<Frame> frames, int dimension = 2);

		const std::vector<Frame>& frames() const { return m_frames; }
		std::vector<Frame>& frames() { return m_frames; }
		int numFrames() const { return static_cast<int>(m_frames.size()); }
		/// 2 or 3.
		int dimension() const { return m_dimension; }
		/// Values other than 2 and 3 are refused (false, nothing changes).
		bool setDimension(int dimension);

	private:
		std::vector<Frame> m_frames;
		int m_dimension = 2;
	};

	/// Axis-aligned boxes per frame, each given by two opposite corners and a class label.
	class BoundingBoxSet
	{
	public:
		struct Box
		{
			Eigen::Vector3d lower = Eigen::Vector3d::Zero();
			Eigen::Vector3d upper = Eigen::Vector3d::Zero();
			int label = 0;
		};

		std::vector<std::vector<Box>>& frames() { return m_frames; }
		const std::vector<std::vector<Box>>& frames() const { return m_frames; }
		int numFrames() const { return static_cast<int>(m_frames.size()); }

	private:
		std::vector<std::vector<Box>> m_frames;
	};

	/// One named entry of a data item. A target element holds what a model is to predict (ground truth);
	/// operations that change only inputs leave it alone.
	class DataElement
	{
	public:
		virtual ~DataElement() = default;

		virtual ElementType type() const = 0;
		/// The number of samples in the element's batch.
		virtual int batchSize() const = 0;
		/// The spatial dimension of the content (2 or 3).
		virtual int dimension() const = 0;
		/// A deep copy, target tag included.
		virtual std::unique_ptr<DataElement> clone() const = 0;

		bool isTarget() const { return m_isTarget; }
		void tagAsTarget(bool target = true) { m_isTarget = target; }

	protected:
		DataElement() = default;
		DataElement(const DataElement&) = default;
		DataElement& operator=(const DataElement&) = default;

	private:
		bool m_isTarget = false;
	};

	/// An element whose content is an image set; its batch is the set's images.
	class SISBasedElement : public DataElement
	{
	public:
		explicit SISBasedElement(std::shared_ptr<SharedImageSet> images = nullptr);

		const std::shared_ptr<SharedImageSet>& sis() const { return m_images; }
		const std::shared_ptr<SharedImageSet>& content() const { return m_images; }
		void setSis(std::shared_ptr<SharedImageSet> images) { m_images = std::move(images); }
		void setContent(std::shared_ptr<SharedImageSet> images) { m_images = std::move(images); }

		/// The number of images; 0 without content.
		int batchSize() const override;
		/// 3 when any image has more than one slice, else 2 (also without content).
		int dimension() const override;

	protected:
		/// Copies the tag and a deep copy of the image set.
		void copyInto(SISBasedElement& target) const;

	private:
		std::shared_ptr<SharedImageSet> m_images;
	};

	/// Images (or label maps, by the set's modality).
	class ImageElement : public SISBasedElement
	{
	public:
		using SISBasedElement::SISBasedElement;
		ElementType type() const override { return ElementType::Image; }
		std::unique_ptr<DataElement> clone() const override;
	};

	/// Per-sample vectors, stored as an image set (one image per sample, the vector in its channels).
	class VectorElement : public SISBasedElement
	{
	public:
		using SISBasedElement::SISBasedElement;
		ElementType type() const override { return ElementType::Vector; }
		std::unique_ptr<DataElement> clone() const override;
	};

	/// Key points; the batch is the frames.
	class KeypointsElement : public DataElement
	{
	public:
		explicit KeypointsElement(std::shared_ptr<KeypointSet> points = nullptr);

		ElementType type() const override { return ElementType::Keypoints; }
		int batchSize() const override { return m_points ? m_points->numFrames() : 0; }
		int dimension() const override { return m_points ? m_points->dimension() : 2; }
		std::unique_ptr<DataElement> clone() const override;

		const std::shared_ptr<KeypointSet>& content() const { return m_points; }
		void setContent(std::shared_ptr<KeypointSet> points) { m_points = std::move(points); }

	private:
		std::shared_ptr<KeypointSet> m_points;
	};

	/// Bounding boxes; the batch is the frames.
	class BoundingBoxElement : public DataElement
	{
	public:
		explicit BoundingBoxElement(std::shared_ptr<BoundingBoxSet> boxes = nullptr);

		ElementType type() const override { return ElementType::BoundingBoxes; }
		int batchSize() const override { return m_boxes ? m_boxes->numFrames() : 0; }
		int dimension() const override { return 3; }
		std::unique_ptr<DataElement> clone() const override;

		const std::shared_ptr<BoundingBoxSet>& content() const { return m_boxes; }
		void setContent(std::shared_ptr<BoundingBoxSet> boxes) { m_boxes = std::move(boxes); }

	private:
		std::shared_ptr<BoundingBoxSet> m_boxes;
	};

	/// A sample of a pipeline: named elements, kept and visited in name order.
	class DataItem
	{
	public:
		using Elements = std::map<std::string, std::unique_ptr<DataElement>>;

		DataItem() = default;
		/// Deep copy: every element is cloned.
		DataItem(const DataItem& other);
		DataItem& operator=(const DataItem& other);
		DataItem(DataItem&&) = default;
		DataItem& operator=(DataItem&&) = default;

		/// The element of that name, or null.
		DataElement* get(const std::string& name) const;
		/// Stores the element under the name, replacing (and destroying) one already there; a null
		/// element removes the entry.
		void set(const std::string& name, std::unique_ptr<DataElement> element);
		/// Takes the element out of the item; null when absent.
		std::unique_ptr<DataElement> pop(const std::string& name);
		const Elements& elements() const { return m_elements; }
		size_t size() const { return m_elements.size(); }
		bool empty() const { return m_elements.empty(); }

	private:
		Elements m_elements;
	};
}
