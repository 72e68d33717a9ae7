#pragma once

#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace Ostrelan::CT::OpTest
{
	/// A set of n CPU images of w x h x d with the given channels, filled by f(frame, linear element index).
	inline std::unique_ptr<SharedImageSet> makeSet(int n, int w, int h, int d, int channels = 1,
		const std::function<double(int, int)>& f = [](int, int) { return 0.0; }, PixelType type = PixelType::Float)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < n; ++i)
		{
			ImageDescriptor desc(type, w, h, d, channels);
			auto mem = MemImage::create(desc);
			dispatchPixelType(type, [&](auto tag) {
				using T = decltype(tag);
				T* p = static_cast<TypedImage<T>*>(mem.get())->pointer();
				for (size_t k = 0; k < desc.size(); ++k)
					p[k] = ImageMath::internal::storeValue<T>(f(i, int(k)));
			});
			set->add(std::move(mem));
		}
		return set;
	}

	/// The original values of frame i (CPU copy brought up to date first).
	inline std::vector<double> values(const SharedImageSet& set, int i)
	{
		const SharedImage* image = set.get(i);
		image->syncMem();
		const std::shared_ptr<MemImage> mem = image->sharedMem();
		const ImageDescriptor& d = image->descriptor();
		std::vector<double> out(d.size());
		dispatchPixelType(d.pixelType, [&](auto tag) {
			using T = decltype(tag);
			const T* p = static_cast<const TypedImage<T>*>(mem.get())->pointer();
			for (size_t k = 0; k < out.size(); ++k)
				out[k] = d.storageToOriginal(double(p[k]));
		});
		return out;
	}

	inline void setValues(SharedImageSet& set, int i, const std::vector<double>& v)
	{
		SharedImage* image = set.get(i);
		image->syncMem();
		const std::shared_ptr<MemImage> mem = image->sharedMem();
		const ImageDescriptor& d = image->descriptor();
		dispatchPixelType(d.pixelType, [&](auto tag) {
			using T = decltype(tag);
			T* p = static_cast<TypedImage<T>*>(mem.get())->pointer();
			for (size_t k = 0; k < v.size(); ++k)
				p[k] = ImageMath::internal::storeValue<T>(d.originalToStorage(v[k]));
		});
		image->setDirtyMem();
	}

	/// One CPU image of element type T, its first values set from the list (the rest stays zero).
	template <typename T = float>
	std::shared_ptr<SharedImage> makeImage(int w, int h, int d, int c, const std::vector<double>& values = {})
	{
		auto image = TypedImage<T>::create(w, h, d, c);
		for (size_t k = 0; k < values.size(); ++k)
			image->pointer()[k] = static_cast<T>(values[k]);
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image)));
	}

	/// The same with the element type chosen at run time.
	inline std::shared_ptr<SharedImage> makeImage(PixelType type, int w, int h, int d, int c, const std::vector<double>& values = {})
	{
		auto mem = MemImage::create(ImageDescriptor(type, w, h, d, c));
		dispatchPixelType(type, [&](auto tag) {
			using T = decltype(tag);
			auto& typed = static_cast<TypedImage<T>&>(*mem);
			for (size_t k = 0; k < values.size(); ++k)
				typed.pointer()[k] = static_cast<T>(values[k]);
		});
		return std::make_shared<SharedImage>(std::move(mem));
	}

	/// A set that shares the given images (no copies), in their order.
	inline std::unique_ptr<SharedImageSet> setOf(std::vector<std::shared_ptr<SharedImage>> images)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (auto& image : images)
			set->add(image);
		return set;
	}

	/// The stored values of an image's CPU copy, made from a newer GPU copy where the GPU did the work.
	inline std::vector<double> valuesOf(const SharedImage& image)
	{
		const MemImage* mem = image.mem();
		std::vector<double> v(mem ? mem->size() : 0);
		for (size_t k = 0; k < v.size(); ++k)
			v[k] = mem->valueDouble(k);
		return v;
	}

	inline double dot(const std::vector<double>& a, const std::vector<double>& b)
	{
		double s = 0.0;
		for (size_t k = 0; k < a.size(); ++k)
			s += a[k] * b[k];
		return s;
	}

	/// n values drawn uniformly from [-1, 1).
	inline std::vector<double> randomValues(size_t n, std::mt19937& rng)
	{
		std::uniform_real_distribution<double> dist(-1.0, 1.0);
		std::vector<double> v(n);
		for (double& x : v)
			x = dist(rng);
		return v;
	}

	/// A dense single-channel CPU operator on images of equal size: y_i = M x_i for every image, honouring
	/// the update-expression contract through the shared helper.
	class DenseTestOperator : public LinearOperatorEvalInputExpr<1>
	{
	public:
		DenseTestOperator(const SharedImageSet& domain, const SharedImageSet& range, Eigen::MatrixXd m, bool split = false)
			: LinearOperatorEvalInputExpr<1>(&domain, &range, split)
			, m_matrix(std::move(m))
		{
		}

		using LinearOperatorEvalInputExpr<1>::apply;
		using LinearOperatorEvalInputExpr<1>::applyAdjoint;
		Status apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override
		{
			return run(m_matrix, x, y, update);
		}
		Status applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override
		{
			return run(m_matrix.transpose(), x, y, update);
		}
		std::unique_ptr<LinearOperator> clone() const override
		{
			return std::make_unique<DenseTestOperator>(*domainRef(), *rangeRef(), m_matrix);
		}

		mutable int calls = 0;
		Status failWith = Status::Success;

	private:
		Status run(const Eigen::MatrixXd& m, const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
		{
			++calls;
			if (failWith != Status::Success)
				return failWith;
			if (x.size() != y.size())
				return Status::InvalidInput;
			bool noVariable = false;
			auto [accumulate, temp] = CT::detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, y, 1, false, &noVariable);
			if (noVariable)
				return Status::Failure;
			if (update && accumulate && !temp)
				temp = CT::detail::cloneContainer(y, std::nullopt, 1);
			for (int i = 0; i < y.size(); ++i)
			{
				const std::vector<double> in = values(x, i);
				const Eigen::VectorXd r = m * Eigen::Map<const Eigen::VectorXd>(in.data(), Eigen::Index(in.size()));
				const std::vector<double> out(r.data(), r.data() + r.size());
				if (!accumulate)
				{
					// Additive in place: the part goes through the update expression directly.
					auto part = makeSet(1, y.get(i)->descriptor().width, y.get(i)->descriptor().height, y.get(i)->descriptor().slices);
					setValues(*part, 0, out);
					ImageMath::Array<SharedImage> yLeaf(y.get(i));
					update->atFrame(size_t(i))->eval(yLeaf, part->get(0));
				}
				else
					setValues(temp ? *temp : y, i, out);
			}
			if (accumulate && update)
			{
				ImageMath::Array<SharedImageSet> yLeaf(&y);
				update->eval(yLeaf, temp.get());
			}
			return Status::Success;
		}

		Eigen::MatrixXd m_matrix;
	};
}
